// Test driver for the real corvel window: Ada signs in, connects the MCP server "probe" of the
// test's mcp.json, switches on "Use this computer" (the test chooses the project in the folder
// picker) and sends a message whose answer starts a desktop run; the test approves its search and
// closes the window while the search runs. Nothing is reported: the program ends with the window.
(async function () {
  const $ = (id) => document.getElementById(id);
  const visible = driverVisibleViews;
  const until = (condition, what) => driverUntil(condition, what);
  try {
    await until(() => visible()[0] === "view-auth", "the sign-in view");
    $("auth-switch").click();
    $("email").value = "ada@example.com";
    $("password").value = "secret 1";
    $("auth-form").requestSubmit();
    await until(() => visible()[0] === "view-chat" && state.capabilitiesReady, "the chat view");
    await window.__CORVEL__.core.invoke("mcp_connect", { name: "probe" });
    $("plus").click();
    await until(() => !$("plus-menu").classList.contains("hidden"), "the tools menu");
    $("plus-menu").querySelector('.plus-row[data-key="desktopControl"]').click();
    await until(() => tools.desktopControl, "the desktop tool");
    $("input").value = "Where is the needle?";
    $("send").click();
  } catch (error) {
    // Ends the run at once, so the test sees the failure instead of waiting for the search.
    await window.__CORVEL__.core.invoke("test:finish", { status: 1, report: { failure: String(error && error.message || error) } });
  }
})();
