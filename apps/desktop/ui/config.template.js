// Public configuration of the desktop build, written from this template by the build settings.
// It holds public identifiers only: no secret of any kind belongs here.
window.CORVEL_CONFIG = {
  apiUrl: "@API_URL@",
  googleClientId: "@GOOGLE_CLIENT_ID@",
  appleServicesId: "@APPLE_SERVICES_ID@",
  supportEmail: "@SUPPORT_EMAIL@",
  manualDownloadUrl: "@MANUAL_DOWNLOAD_URL@",
};
