// Small shared fixtures of the page tests.
import { HEALTHY, USER } from "./fake-api.mjs";

export const BROWSER_STORE = "corvel.session";
export const DESKTOP_STORE = "corvel.desktop.session";
export const SERVICE_UNAVAILABLE = "Corvel is unavailable right now. Try again shortly.";
export const ANSWERS_UNAVAILABLE = "Corvel answers are temporarily unavailable. Your virtual machine is still available from +.";

export function storedSession(access = "a1", refresh = "r1", key = BROWSER_STORE) {
  return { [key]: JSON.stringify({ access, refresh }) };
}

export function sessionAnswer(access, refresh, user = USER) {
  return { status: 200, body: { accessToken: access, refreshToken: refresh, user } };
}

export function health(patch = {}) {
  return {
    ...HEALTHY,
    ...patch,
    configured: { ...HEALTHY.configured, ...(patch.configured || {}) },
    ai: { ...HEALTHY.ai, ...(patch.ai || {}) },
  };
}

export function readStore(page, key = BROWSER_STORE) {
  return page.evaluate((k) => localStorage.getItem(k), key);
}

export { HEALTHY, USER };
