// Screenshots of the loading, unavailable, sign-up and support views at two window sizes, into
// tests/web/artifacts/screenshots (not committed), for a person to look at.
import { after, afterEach, before, test } from "node:test";
import { openPage, screenshotPath, startHarness, waitForView } from "../lib/harness.mjs";

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h.close(); });
afterEach(() => h.api.reset());

const SIZES = [{ width: 1100, height: 760 }, { width: 390, height: 844 }];
const VIEWS = [
  { name: "loading", script: { hang: true }, view: "view-loading" },
  { name: "unavailable", script: { fail: true }, view: "view-local-engine" },
  { name: "sign-up", view: "view-auth" },
  { name: "support", path: "/desktop-support.html", desktop: true },
];

for (const size of SIZES) {
  for (const v of VIEWS) {
    test(`${v.name} at ${size.width}x${size.height}`, async () => {
      if (v.script) h.api.on("GET /health", v.script);
      const p = await openPage(h, { viewport: size, path: v.path, desktop: v.desktop });
      if (v.view) await waitForView(p.page, v.view);
      if (v.script?.hang) await h.api.waitFor((entry) => entry.route === "GET /health");
      await p.page.evaluate(() => document.fonts.ready);
      await p.page.screenshot({ path: screenshotPath(`${v.name}-${size.width}x${size.height}.png`), fullPage: v.name === "support" });
      await p.close();
    });
  }
}
