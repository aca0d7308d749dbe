// The checks of the page script and the page tests (scripts/lint.sh): the recommended rules,
// which catch real faults (undefined and unused names, redeclarations, unreachable code), and
// shadowing, so that a name always means the one thing its reader sees.
import { readFileSync } from "node:fs";
import js from "@eslint/js";
import globals from "globals";

// The names the page script declares at its top level: the page tests reach them inside the
// page (page.evaluate), where they are globals of the classic script; a test may replace a
// function there, never a constant.
const pageScript = readFileSync(new URL("site/app.js", import.meta.url), "utf8");
const pageGlobals = Object.fromEntries(
  [...pageScript.matchAll(/^(?:async\s+)?(function\*?|const|let|var|class)\s+([A-Za-z_$][\w$]*)/gm)].map(
    ([, kind, name]) => [name, kind === "const" ? "readonly" : "writable"],
  ),
);

const faults = {
  ...js.configs.recommended.rules,
  "no-shadow": ["error", { hoist: "all" }],
  // The page removes control characters from texts on purpose.
  "no-control-regex": "off",
};

export default [
  {
    files: ["site/*.js"],
    languageOptions: { ecmaVersion: 2022, sourceType: "script", globals: globals.browser },
    rules: faults,
  },
  {
    files: ["tests/web/**/*.mjs"],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "module",
      globals: { ...globals.node, ...globals.browser, ...pageGlobals },
    },
    rules: faults,
  },
];
