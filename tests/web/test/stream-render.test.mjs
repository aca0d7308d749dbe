// The streamed answer drawn piece by piece: the settled start of the text is drawn once, only the
// rest again, and at every step the body holds exactly what the full markdown gives.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import { openPage, startHarness } from "../lib/harness.mjs";
import { USER, storedSession } from "../lib/fixtures.mjs";
import { chatRecord, frame, messagePage } from "../lib/chat-routes.mjs";

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h.close(); });
afterEach(() => h.api.reset());

// Documents whose markdown reaches across lines or pieces in every way the renderer knows.
const DOCS = {
  "a fence opened and closed across pieces": "Intro line\n```js\nconst a = 1; // <b>\n\n- not a list\n**not bold** [x](http://x.test)\n```\nAfter the fence\n",
  "a stray fence pairs with the next one": "Type ``` to start a block.\nMore text\n```\ncode\n```\nend\n``` unclosed\ntail",
  "fences with CR LF and a language word": "a\r\n```py\r\nprint(1)\r\n\r\n```\r\nb\r\n```x```  trailing\r\n",
  "lists of both kinds, switching and ending": "- a\n- b\n1. c\n2. d\n\n+ e\ntext\n* f\n  10. g\n- h\n",
  "lists going on through blank lines": "1. a\n\n2. b\n \n\n3. c\n\n- d\n\n\n- e\n\ntext\n\n1. f\n\n",
  "bold running across list items": "- **a\n- b** c\n- d\n\nafter\n",
  "a table": "| a | b |\n|---|---|\n| 1 | 2 |\n| **x** | `y` |\n\nBelow the table\n",
  "headings": "# One\n## Two\n### Three\n#### Four\n# \ntext\n##\n",
  "links whole, across lines and refused": "See [the guide](https://x.test/a?b=1&c=2) and [a\nmulti-line](http://y.test) label, [bad](ftp://z) [x](http://a b) [[n](http://n.test)\n[open\nstill open\n",
  "bold and italic across lines": "**bold\nacross** and *it* and *a*b*c*\n2**3 is eight\nthen **more**\n",
  "mis-nested bold and link": "**[a\n\nb**](http://x.test)\n*a **b* c**\ntext\n",
  "U+0000 in the text": "a\u0000b\n\u00000\u0000\n```\u0000\ncode\n```\n\u0000",
  "markup and entities in the text": "<script>alert(1)</script>\n& < > \"q\" 'a'\n&amp;\n",
  "blank and white-space lines": "a\n \n\t\n\n\n  ```x```  tail\n- i\n\n",
  "inline code with stars and breaks": "`**x**` and `a\nb` and ``\n*`c`*\n",
  "code, links and emphasis that must not cross": "Run `ls *.txt` to list them, see [the glob docs](https://example.com/glob*) *first*.\nPlain one.\n\nPlain two.\n\nPlain three.\n"
    + "Use `*args` and `**kwargs`; `char *p` and `*p`.\n[a*b`c](https://x.example/d*e`f)\n[a](http://```x```)\n[a\n](http://x) and [b](http://y/**z**)\n"
    + "**a ```\nx``` b** and *c ```y``` d*\n",
  "a line that never ends": "one long line without a break, **bold**, [link](http://l.test) and `code` 😀",
  "a longer answer": [
    "## Findings", "", "The review found **three issues** and one *minor* note; see [the guide](https://docs.example.test/guide?a=1&b=2).",
    "", "- first point with `inline code`", "- second point", "", "1. step one", "2. step two", "",
    "```js", "function add(a, b) {", "  return a + b; // <sum>", "}", "```", "", "| col | val |", "|-----|-----|", "| a | 1 |", "",
    "A closing paragraph with some plain words, and a link to [docs](http://example.test/x).", "",
  ].join("\n").repeat(3),
};

describe("drawing the answer body piece by piece", () => {
  let p;
  before(async () => { p = await openPage(h, { waitFor: "view-auth" }); });
  after(async () => { await p.close(); });

  // For every document and every way of cutting it: each piece is drawn into one body, which must
  // then equal a body given markdown(text so far) as its markup, node for node; the settled
  // markup plus the markdown of the rest must be markdown(text so far) itself.
  test("equals the full markdown at every step, whatever the cuts", async () => {
    const report = await p.page.evaluate((docs) => {
      let seed = 7;
      const random = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return 1 + (seed % n); };
      const schedules = (length) => {
        const all = [];
        all.push(Array.from({ length }, (_, i) => i + 1)); // every prefix
        for (let cut = 1; cut < length; cut++) all.push([cut, length]); // one piece, then the rest at once
        for (let round = 0; round < 4; round++) {
          const cuts = [];
          for (let at = random(40); at < length; at += random(round < 2 ? 12 : 90)) cuts.push(at);
          cuts.push(length);
          all.push(cuts);
        }
        return all;
      };
      const failures = [];
      let steps = 0;
      let settledAtEnd = 0;
      for (const [name, doc] of Object.entries(docs)) {
        for (const schedule of schedules(doc.length)) {
          const body = document.createElement("div");
          let settled = { end: 0, html: "" };
          for (const cut of schedule) {
            const text = doc.slice(0, cut);
            steps++;
            drawAnswerBody(body, text);
            const full = document.createElement("div");
            full.innerHTML = markdown(text);
            const next = markdownSettle(text, settled.end);
            if (next.end > settled.end) settled = { end: next.end, html: settled.html + next.html };
            const joined = settled.html + markdown(text.slice(settled.end));
            if (!body.isEqualNode(full) || body.innerHTML !== full.innerHTML || joined !== markdown(text)) {
              failures.push({ name, schedule: schedule.slice(0, 8), cut, drawn: body.innerHTML, expected: full.innerHTML });
              break;
            }
          }
          if (schedule.length === doc.length) settledAtEnd += settled.end;
          // Content that no longer starts with the drawn text is drawn afresh.
          drawAnswerBody(body, "Other **text**\n- item");
          const other = document.createElement("div");
          other.innerHTML = markdown("Other **text**\n- item");
          if (!body.isEqualNode(other)) failures.push({ name, replaced: body.innerHTML });
        }
      }
      return { failures: failures.slice(0, 3), steps, settledAtEnd };
    }, DOCS);
    assert.deepEqual(report.failures, []);
    assert.ok(report.steps > 5000, `${report.steps} steps`);
    assert.ok(report.settledAtEnd > 1000, "the settled part grows while the text streams");
  });

  // Over random texts made of the renderer's marks, the markup parses into elements that hold
  // exactly what it says: serialising the parse gives it back (a browser writes a text's double
  // quote as itself and reads CR LF and CR as LF).
  test("is well nested, whatever the text", async () => {
    const faults = await p.page.evaluate(() => {
      const marks = ["*", "**", "`", "```", "```js\n", "[", "]", "(", ")", "](http://x.test/", "](https://y.test/a*b", "http://",
        " ", "\t", "\n", "\n\n", "\r\n", "- ", "1. ", "# ", "## ", "a", "bc", "<", "&", "\"", "'", "\u0000", "0"];
      let seed = 11;
      const random = (n) => { seed = (Math.imul(seed, 1103515245) + 12345) >>> 0; return (seed >>> 16) % n; };
      const template = document.createElement("template");
      const failures = [];
      for (let round = 0; round < 20000 && failures.length < 3; round++) {
        let text = "";
        for (let n = 1 + random(40); n > 0; n--) text += marks[random(marks.length)];
        const html = markdown(text);
        template.innerHTML = html;
        const written = html.replace(/\r\n?/g, "\n").replace(/<[^>]*>|&quot;/g, (m) => (m === "&quot;" ? "\"" : m));
        if (template.innerHTML !== written) failures.push({ text, html, parsed: template.innerHTML });
      }
      return failures;
    });
    assert.deepEqual(faults, []);
  });

  // Where the settled part may end: after a line break, with no fence, "**" or list left open (a
  // link label holds no line break).
  const ends = [
    ["a\nb", 0, 2],
    ["a\r\nb\r\n", 0, 6],
    ["```\ncode\n", 0, 0],
    ["p\n```\ncode\n", 0, 2],
    ["```\ncode\n```\nnext", 0, 13],
    ["- a\n- b\n", 0, 0],
    ["- a\n- b\n\nc", 0, 0],
    ["- a\n- b\n\nc\n", 0, 11],
    ["1. a\n\n \n", 0, 0],
    ["1. a\ntext\n", 0, 10],
    ["**a\nb\n", 0, 0],
    ["p\n**a\nb\n", 0, 2],
    ["x**y\n", 0, 0],
    ["[a\nb\n", 0, 5],
    ["[a\nb](http://x.test)\n", 0, 21],
    ["[a] b\n", 0, 6],
    ["| a | b |\n|---|---|\n", 0, 20],
    ["# h\n## i\nj", 0, 9],
    ["done\nmore\nlast", 5, 10],
  ];
  // The direction a streamed body holds is the one the browser gives the same text under
  // dir="auto", whenever leadingDirection tells one; so is the direction a finished answer's
  // markup is drawn with.
  test("the direction read from the start of a text is the browser's own", async () => {
    const faults = await p.page.evaluate(() => {
      const pool = [" ", "1", "(", "*", "#", "\n", "&", "<", "a", "Z", "é", "Ж", "中", "カ", "ש", "م", "٣", "—", "😀", "\u200f", "·"];
      let seed = 3;
      const random = (n) => { seed = (Math.imul(seed, 1103515245) + 12345) >>> 0; return (seed >>> 16) % n; };
      const probe = document.createElement("div");
      probe.dir = "auto";
      document.body.append(probe);
      const failures = [];
      for (let round = 0; round < 3000; round++) {
        let text = "";
        for (let n = random(6); n >= 0; n--) text += pool[random(pool.length)];
        const told = leadingDirection(text);
        if (told) {
          probe.textContent = text;
          const shown = getComputedStyle(probe).direction;
          if (shown !== told) failures.push({ text, told, shown });
        }
        // A finished answer's body is drawn with the direction its markup gives, where told.
        const html = markdown(text);
        const drawn = markupDirection(html);
        if (drawn === "auto") continue;
        probe.innerHTML = html;
        const drawnShown = getComputedStyle(probe).direction;
        if (drawnShown !== drawn) failures.push({ html, drawn, shown: drawnShown });
      }
      probe.remove();
      return failures.slice(0, 3);
    });
    assert.deepEqual(faults, []);
  });

  test("where the settled part ends", async () => {
    const got = await p.page.evaluate((cases) => cases.map(([text, from]) => markdownSettle(text, from).end), ends);
    assert.deepEqual(got, ends.map(([, , end]) => end));
  });
});

describe("a long streamed answer", () => {
  test("in a right-to-left language reads right to left while it streams and after", async () => {
    const answer = "مرحبا بالعالم، هذه تجربة.\n\n- عنصر أول\n- عنصر ثان\n\n".repeat(20);
    const points = Array.from(answer);
    const events = [{ type: "assistant_start", messageId: "m2" }];
    for (let at = 0; at < points.length; at += 40) events.push({ type: "delta", text: points.slice(at, at + 40).join("") });
    events.push({ type: "done" });
    h.api.on("GET /auth/me", { status: 200, body: { user: USER, entitlement: { isPro: true } } });
    h.api.on("GET /chats", { status: 200, body: { chats: [chatRecord("c1")] } });
    h.api.on("GET /chats/c1/messages", messagePage([]));
    h.api.on("POST /chats/c1/messages", { status: 200, stream: events.map((event) => ({ data: frame(event), delay: 5 })) });
    const streamed = await openPage(h, { storage: storedSession(), waitFor: "view-chat" });
    const { page } = streamed;
    await page.waitForFunction(() => state.history.chatId === "c1" && !$("input").disabled);
    await page.fill("#input", "Tell me");
    await page.press("#input", "Enter");
    await page.waitForFunction(() => state.sending && document.querySelector(".msg.assistant .msg-body ul"));
    const body = () => page.evaluate(() => {
      const element = document.querySelector(".msg.assistant .msg-body");
      return { dir: element.getAttribute("dir"), direction: getComputedStyle(element).direction };
    });
    assert.equal((await body()).direction, "rtl");
    await page.waitForFunction(() => !state.sending);
    assert.deepEqual(await body(), { dir: "rtl", direction: "rtl" });
    await streamed.close();
  });

  test("keeps its drawn nodes to the end and ends identical to the same answer loaded", async () => {
    const answer = (DOCS["a longer answer"] + DOCS["links whole, across lines and refused"] + DOCS["a fence opened and closed across pieces"]
      + DOCS["lists of both kinds, switching and ending"] + DOCS["markup and entities in the text"] + "Last\u0000 line 😀\r\n").repeat(6);
    const points = Array.from(answer);
    const pieces = [];
    for (let at = 0; at < points.length; at += 53) pieces.push(points.slice(at, at + 53).join(""));
    const council = { requested: true, participants: 8, reviewParticipants: 8, draftAverageRating: 9 };
    const events = [
      { type: "user_message", message: { id: "m1", role: "user", content: "Tell me", status: "complete" } },
      { type: "assistant_start", messageId: "m2" },
      ...pieces.map((text) => ({ type: "delta", text })),
      { type: "done", council },
    ];
    h.api.on("GET /auth/me", { status: 200, body: { user: USER, entitlement: { isPro: true } } });
    h.api.on("GET /chats", { status: 200, body: { chats: [chatRecord("c1")] } });
    h.api.on("GET /chats/c1/messages", messagePage([]));
    h.api.on("POST /chats/c1/messages", { status: 200, stream: events.map((event) => ({ data: frame(event), delay: 2 })) });
    const streamed = await openPage(h, { storage: storedSession(), waitFor: "view-chat" });
    await streamed.page.waitForFunction(() => state.history.chatId === "c1" && !$("input").disabled);
    await streamed.page.fill("#input", "Tell me");
    await streamed.page.press("#input", "Enter");
    // A node drawn early in the stream (settled once the code block after it is drawn) is still
    // the one shown at the end.
    await streamed.page.waitForFunction(() => state.sending && document.querySelector(".msg.assistant .msg-body pre"));
    // The direction the body holds by then is the one it ends with: the end changes no attribute
    // of the long body (which would make the browser style all of it again).
    await streamed.page.evaluate(() => {
      window.earlyHeading = document.querySelector(".msg.assistant .msg-body h2");
      window.dirChanges = [];
      new MutationObserver((records) => window.dirChanges.push(...records.map((r) => r.target.getAttribute("dir"))))
        .observe(document.querySelector(".msg.assistant .msg-body"), { attributeFilter: ["dir"] });
    });
    await streamed.page.waitForFunction(() => !state.sending);
    const end = await streamed.page.evaluate(() => ({
      dirChanges: window.dirChanges,
      kept: document.querySelector(".msg.assistant .msg-body h2") === window.earlyHeading,
      content: state.messages[1].content,
      thread: $("thread").innerHTML,
    }));
    assert.equal(end.content, answer);
    assert.ok(end.kept, "the heading drawn while streaming is kept");
    assert.deepEqual(end.dirChanges, [], "the body keeps the direction it held");

    h.api.on("GET /chats/c1/messages", messagePage([
      { id: "m1", role: "user", content: "Tell me", status: "complete" },
      { id: "m2", role: "assistant", content: answer, status: "complete", council },
    ]));
    const loaded = await openPage(h, { storage: storedSession(), waitFor: "view-chat" });
    await loaded.page.waitForFunction(() => document.querySelector(".msg.assistant .council-line"));
    const loadedThread = await loaded.page.evaluate(() => $("thread").innerHTML);
    assert.equal(end.thread, loadedThread);
    // Node for node too: the streamed transcript is the loaded markup parsed.
    assert.ok(await streamed.page.evaluate((html) => {
      const parsed = $("thread").cloneNode(false);
      parsed.innerHTML = html;
      return parsed.isEqualNode($("thread"));
    }, loadedThread));
    await loaded.close();
    await streamed.close();
  });
});
