// Safe rendering: esc, iconSvg, publicErrorMessage and the markdown subset, with a hostile corpus.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { openPage, startHarness } from "../lib/harness.mjs";

let h;
let p;
before(async () => {
  h = await startHarness();
  p = await openPage(h, { waitFor: "view-auth" });
});
after(async () => {
  await p.close();
  await h.close();
});

const run = (fn, cases) => p.page.evaluate(([source, list]) => {
  const f = new Function("return " + source)();
  return list.map((c) => f(...c));
}, [fn.toString(), cases]);

describe("esc and iconSvg", () => {
  test("esc", async () => {
    const cases = [
      [["<a href=\"x\">&'"], "&lt;a href=&quot;x&quot;&gt;&amp;'"],
      [[null], ""],
      [[undefined], ""],
      [[0], "0"],
      [[false], "false"],
      [["&amp;"], "&amp;amp;"],
    ];
    assert.deepEqual(await run((v) => esc(v), cases.map(([args]) => args)), cases.map(([, expected]) => expected));
  });

  test("iconSvg", async () => {
    const use = (name) => `<use href="/icons.svg?v=1ecf69ed#icon-${name}"></use>`;
    const cases = [
      [["x"], `<svg class="icon" aria-hidden="true">${use("x")}</svg>`],
      [["settings", "big"], `<svg class="icon big" aria-hidden="true">${use("settings")}</svg>`],
      [["nope"], `<svg class="icon" aria-hidden="true">${use("circle-help")}</svg>`],
      [["arrow-right"], `<svg class="icon" aria-hidden="true">${use("circle-help")}</svg>`],
      [["../evil.svg#x"], `<svg class="icon" aria-hidden="true">${use("circle-help")}</svg>`],
      [["x", "a\"b<c"], `<svg class="icon a&quot;b&lt;c" aria-hidden="true">${use("x")}</svg>`],
    ];
    assert.deepEqual(await run((...a) => iconSvg(...a), cases.map(([args]) => args)), cases.map(([, expected]) => expected));
  });
});

describe("publicErrorMessage", () => {
  test("unfit texts give the fallback", async () => {
    const fallback = "Something went wrong.";
    const cases = [
      [[undefined], fallback],
      [["   "], fallback],
      [[{ message: "x" }], fallback],
      [["  Try again in a minute.  "], "Try again in a minute."],
      [["Your password is wrong."], "Your password is wrong."],
      [["The butterfly effect"], fallback],
      [["Ollama is down"], fallback],
      [["llama.cpp crashed"], fallback],
      [["OpenAI rate limit"], fallback],
      [["api.openai.com unreachable"], fallback],
      [["deployed on fly.io"], fallback],
      [["corvel-local stopped"], fallback],
      [["connect 127.0.0.1:8080 refused"], fallback],
      [["LOCALHOST refused"], fallback],
      [["server:local failed"], fallback],
      [["missing apikey"], fallback],
      [["bad API key"], fallback],
      [["api_key invalid"], fallback],
      [["Api-Key invalid"], fallback],
      [["api  key (two blanks)"], "api  key (two blanks)"],
      [["Out of credits"], fallback],
      [["credit_balance_exhausted"], fallback],
      [["insufficient_quota"], fallback],
      [["Billing problem"], fallback],
      [["GOOGLE_CLIENT_IDS missing"], fallback],
      [["apple_client_ids missing"], fallback],
      [["Flywheel", "Couldn't save."], "Couldn't save."],
      [["", "Couldn't save."], "Couldn't save."],
    ];
    assert.deepEqual(await run((...a) => publicErrorMessage(...a), cases.map(([args]) => args)), cases.map(([, expected]) => expected));
  });
});

describe("markdown", () => {
  const link = (href, text) => `<a href="${href}" target="_blank" rel="noopener noreferrer">${text}</a>`;
  const cases = [
    ["", ""],
    ["a\n\nb", "<p>a</p>\n\n<p>b</p>"],
    ["   ", ""],
    ["<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"],
    ["a & b < c", "<p>a &amp; b &lt; c</p>"],
    ["[x](javascript:alert(1))", "<p>[x](javascript:alert(1))</p>"],
    ["[x](HTTP://upper.test)", "<p>[x](HTTP://upper.test)</p>"],
    ["[x](ftp://files.test)", "<p>[x](ftp://files.test)</p>"],
    ["```js\n# h\n- a\n**b**\n```", "<pre><code># h\n- a\n**b**</code></pre>"],
    ["```\nx\n\n```", "<pre><code>x\n</code></pre>"],
    ["before\n```py\nprint(1)\n```\nafter", "<p>before</p>\n<pre><code>print(1)</code></pre>\n<p>after</p>"],
    ["```unclosed", "<p>```unclosed</p>"],
    // Code, inline or fenced, shows as written: no later rule reaches into it.
    ["`**x**`", "<p><code>**x**</code></p>"],
    ["Use `*args` and `**kwargs` to collect arguments.", "<p>Use <code>*args</code> and <code>**kwargs</code> to collect arguments.</p>"],
    ["In C, `char *p` declares a pointer and `*p` reads it.", "<p>In C, <code>char *p</code> declares a pointer and <code>*p</code> reads it.</p>"],
    ["`a ```\nx``` b`", "<p>`a </p><pre><code>x</code></pre> b`"],
    ["a `b` c ``", "<p>a <code>b</code> c ``</p>"],
    ["`a\nb`", "<p>`a</p>\n<p>b`</p>"],
    ["* a *b*", "<p><em> a </em>b*</p>"],
    ["**bold** and *it*", "<p><strong>bold</strong> and <em>it</em></p>"],
    ["*a*b*c*", "<p><em>a</em>b<em>c</em></p>"],
    ["x**y", "<p>x**y</p>"],
    ["1. one\n- two", "<ol>\n<li>one</li>\n</ol>\n<ul>\n<li>two</li>\n</ul>"],
    // Blank lines between two items of one kind of list keep the list going; any other line, a
    // blank line before an item of the other kind included, closes it.
    ["1. one\n\n2. two\n \n\t\n3. three", "<ol>\n<li>one</li>\n<li>two</li>\n<li>three</li>\n</ol>"],
    ["- a\n\n* b", "<ul>\n<li>a</li>\n<li>b</li>\n</ul>"],
    ["1. one\n\n- two", "<ol>\n<li>one</li>\n</ol>\n\n<ul>\n<li>two</li>\n</ul>"],
    ["1. one\n\ntext\n\n2. two", "<ol>\n<li>one</li>\n</ol>\n\n<p>text</p>\n\n<ol>\n<li>two</li>\n</ol>"],
    ["- a\n\n", "<ul>\n<li>a</li>\n</ul>\n\n"],
    ["- a\n\n## h\n- b", "<ul>\n<li>a</li>\n</ul>\n\n<h2>h</h2>\n<ul>\n<li>b</li>\n</ul>"],
    ["- a\n+ b\n* c\ntext", "<ul>\n<li>a</li>\n<li>b</li>\n<li>c</li>\n</ul>\n<p>text</p>"],
    ["  - indented", "<ul>\n<li>indented</li>\n</ul>"],
    ["3.  three\n10. ten", "<ol>\n<li>three</li>\n<li>ten</li>\n</ol>"],
    ["-no space", "<p>-no space</p>"],
    ["#### four", "<p>#### four</p>"],
    ["# one", "<h1>one</h1>"],
    ["## two\n### three", "<h2>two</h2>\n<h3>three</h3>"],
    ["# ", "<p># </p>"],
    ["[a](https://x.test/a)b)", `<p>${link("https://x.test/a", "a")}b)</p>`],
    ["[a](http://x.test/?a=1&b=2)", `<p>${link("http://x.test/?a=1&amp;b=2", "a")}</p>`],
    ["[[a](http://x)", `<p>${link("http://x", "[a")}</p>`],
    ["[a](http://x y)", "<p>[a](http://x y)</p>"],
    ["[](http://x)", "<p>[](http://x)</p>"],
    // A link's address is never changed by another rule; an emphasis that crosses a label leaves
    // the link as text; a label holds no line break, and an address no code.
    ["Run `ls *.txt` to list them, see [the glob docs](https://example.com/glob*) *first*.\n\nPlain.\n\nPlain.",
      `<p>Run <code>ls *.txt</code> to list them, see ${link("https://example.com/glob*", "the glob docs")} <em>first</em>.</p>\n\n<p>Plain.</p>\n\n<p>Plain.</p>`],
    ["[a*b`c](https://x.example/d*e`f)\n\nPlain.", "<p>[a*b<code>c](https://x.example/d*e</code>f)</p>\n\n<p>Plain.</p>"],
    ["[a](http://```x```)", "<p>[a](http://</p><pre><code></code></pre>)"],
    ["[a](http://x`y`)", "<p>[a](http://x<code>y</code>)</p>"],
    ["[a\n](http://x)", "<p>[a</p>\n<p>](http://x)</p>"],
    ["[a\n[b](http://x)", `<p>[a</p>\n<p>${link("http://x", "b")}</p>`],
    ["[`ls` and **b**](http://x/**y**) *c*", `<p>${link("http://x/**y**", "<code>ls</code> and <strong>b</strong>")} <em>c</em></p>`],
    ["*a [b* c](http://x)", "<p><em>a [b</em> c](http://x)</p>"],
    ["**a [b** c](http://x)", "<p><strong>a [b</strong> c](http://x)</p>"],
    ["*see [a](http://x) now*", `<p><em>see ${link("http://x", "a")} now</em></p>`],
    // A "[" right after a code span or block, with a link further on, is text.
    ["`a`[`b`] then [x](http://y)", `<p><code>a</code>[<code>b</code>] then ${link("http://y", "x")}</p>`],
    ["[x](http://y) ```a```[`b`", `<p>${link("http://y", "x")} </p><pre><code></code></pre>[<code>b</code>`],
    // No element crosses another: a bold over lines is closed and opened again on each, and a
    // paragraph ends before a block in its line.
    ["**a\n\nb**", "<p><strong>a</strong></p>\n\n<p><strong>b</strong></p>"],
    ["- **a\n- b** c", "<ul>\n<li><strong>a</strong></li>\n<li><strong>b</strong> c</li>\n</ul>"],
    ["# a **b\nc** d", "<h1>a <strong>b</strong></h1>\n<p><strong>c</strong> d</p>"],
    ["*a ```\nx``` b*", "<p>*a </p><pre><code>x</code></pre> b*"],
    ["*a **b** c*", "<p><em>a <strong>b</strong> c</em></p>"],
    ["**a ```\nx``` b**", "<p><strong>a </strong></p><strong><pre><code>x</code></pre> b</strong>"],
    ["- a ```\nx``` b", "<ul>\n<li>a <pre><code>x</code></pre> b</li>\n</ul>"],
    ["x\u0000y", "<p>xy</p>"],
    ["\u00000\u0000", "<p>0</p>"],
  ];
  test("the subset, case by case", async () => {
    const got = await run((text) => markdown(text), cases.map(([text]) => [text]));
    for (const [i, [text, expected]] of cases.entries()) assert.equal(got[i], expected, JSON.stringify(text));
  });

  test("a hostile corpus yields only the subset's elements and attributes", { timeout: 120000 }, async () => {
    const mixed = [
      "# Heading", "Some **bold** and *em* and `code` with [a link](https://example.test/x?y=1&z=2).",
      "- item one", "- item two", "1. first", "2. second", "```js", "const x = 1 < 2 && 3 > 2;", "```",
      "<img src=x onerror=alert(1)> [bad](javascript:alert(1)) \u0000 \u00001\u0000", "",
    ].join("\n");
    const corpus = {
      script: "<script>alert(1)</script><b onclick=alert(1)>x</b>",
      events: "<img src=x onerror=alert(1)><svg onload=alert(1)><a href=\"javascript:alert(1)\">x</a>",
      schemes: "[x](javascript:alert(1)) [y](data:text/html,<script>alert(1)</script>) [z](vbscript:msgbox) [w](//evil.test)",
      quoteBreak: "[x](http://a\"onmouseover=\"alert(1)) [y](https://b'onfocus='alert(1))",
      brokenMarkup: "<div><p><a href='x'<b>**<i>*</i>**</a></table></pre><!-- `<x>` -->",
      nullRuns: "\u0000".repeat(4096) + "0\u0000\u00001\u0000 ```\u0000``` x",
      sentinelForgery: "\u00000\u0000 \u000099\u0000 ```a``` \u00001\u0000",
      deepNesting: "[".repeat(2000) + "*".repeat(2000) + "`".repeat(2000) + "- ".repeat(2000) + "]".repeat(2000) + "(http://x" + ")".repeat(2000),
      brackets64k: "[".repeat(65536),
      openLinks64k: "[a](http://x".repeat(Math.ceil(65536 / 12)),
      stars64k: "*".repeat(65536),
      stars64kPairs: "*a".repeat(32768),
      backticks64k: "`".repeat(65536),
      fences64k: "```".repeat(21846),
      hashes: "### ".repeat(16384),
      bigMixed: mixed.repeat(Math.ceil((1 << 20) / mixed.length)),
    };
    const report = await p.page.evaluate((inputs) => {
      const allowed = new Set(["p", "h1", "h2", "h3", "pre", "code", "strong", "em", "a", "ul", "ol", "li"]);
      const out = {};
      for (const [name, text] of Object.entries(inputs)) {
        const html = markdown(text);
        const template = document.createElement("template");
        template.innerHTML = html;
        const bad = new Set();
        for (const element of template.content.querySelectorAll("*")) {
          const tag = element.localName;
          if (!allowed.has(tag)) bad.add(tag);
          for (const attribute of element.attributes) {
            const ok = tag === "a" && (
              (attribute.name === "href" && /^https?:\/\//.test(attribute.value))
              || (attribute.name === "target" && attribute.value === "_blank")
              || (attribute.name === "rel" && attribute.value === "noopener noreferrer"));
            if (!ok) bad.add(`${tag}[${attribute.name}=${attribute.value.slice(0, 40)}]`);
          }
        }
        out[name] = { bad: [...bad], nul: html.includes("\u0000") };
      }
      return out;
    }, corpus);
    for (const [name, { bad, nul }] of Object.entries(report)) {
      assert.deepEqual(bad, [], name);
      assert.equal(nul, false, `${name} kept a U+0000`);
    }
  });
});
