// Screenshots of the design, light and dark, at three window sizes, into
// tests/web/artifacts/screenshots/design (not committed), for a person to look at: sign-up, the
// component fixture (and its gallery dialog), an open dialog over the chat view, the unavailable
// view and the support page.
import { after, before, test } from "node:test";
import { openPage, screenshotPath, startHarness } from "../lib/harness.mjs";
import { mkdirSync } from "node:fs";
import { dirname } from "node:path";
import { openFixture } from "./design-lib.mjs";

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h.close(); });

const SIZES = [{ width: 1100, height: 760 }, { width: 760, height: 900 }, { width: 390, height: 844 }];
const SCHEMES = ["light", "dark"];

// Each subject opens once; the sizes and schemes are applied to the open page.
const SUBJECTS = [
  { name: "sign-up", open: () => openPage(h, { waitFor: "view-auth" }) },
  { name: "desktop-sign-up", open: () => openPage(h, { waitFor: "view-auth", desktop: true }) },
  {
    name: "unavailable",
    open: async () => {
      h.api.on("GET /health", { fail: true });
      const p = await openPage(h, { waitFor: "view-local-engine" });
      h.api.reset();
      return p;
    },
  },
  {
    name: "dialog",
    open: async () => {
      const p = await openPage(h, { waitFor: "view-auth" });
      await p.page.evaluate(() => { show("view-chat"); openModal("settings"); });
      return p;
    },
  },
  { name: "support", open: () => openPage(h, { path: "/desktop-support.html", desktop: true }), fullPage: true },
  { name: "fixture", open: () => openFixture(h) },
  {
    name: "fixture-gallery",
    open: async () => {
      const p = await openFixture(h);
      await p.page.evaluate(() => document.getElementById("gallery").classList.remove("hidden"));
      return p;
    },
  },
  {
    // The tools menu closed and the transcript scrolled to the messages.
    name: "fixture-messages",
    open: async () => {
      const p = await openFixture(h);
      await p.page.evaluate(() => {
        document.getElementById("plus-menu").classList.add("hidden");
        document.getElementById("plus").classList.remove("open");
      });
      return p;
    },
    before: (page) => page.evaluate(() => { document.querySelector(".msg.user").scrollIntoView(); }),
  },
  {
    name: "desktop-fixture",
    open: () => openFixture(h, { desktop: true }),
  },
];

for (const subject of SUBJECTS) {
  test(`screenshots of ${subject.name}`, async () => {
    const p = await subject.open();
    for (const scheme of SCHEMES) {
      for (const size of SIZES) {
        await p.page.setViewportSize(size);
        await p.page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
        await p.page.evaluate(() => document.fonts.ready);
        if (subject.before) await subject.before(p.page);
        const path = screenshotPath(`design/${subject.name}-${scheme}-${size.width}x${size.height}.png`);
        mkdirSync(dirname(path), { recursive: true });
        await p.page.screenshot({
          path,
          fullPage: !!subject.fullPage,
          animations: "disabled",
        });
      }
    }
    await p.close();
  });
}
