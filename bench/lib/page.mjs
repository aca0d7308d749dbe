// What the page benchmarks share: the messages of a chat's history, and the main thread's time in
// Chromium of one change to the page.

const ANSWER = [
  "Here is what I found about **message %n**:", "",
  "- the first point, with `inline code`", "- a second point and a [link](https://example.test/%n)", "",
  "A closing paragraph with a few more plain words to read.",
].join("\n");

// Answer `n` of the history's text: a heading line, a list with code and a link, a paragraph.
export function answerText(n) {
  return ANSWER.replaceAll("%n", String(n));
}

// Message `n` of a history: even ones the user's questions, odd ones the answers.
export function message(n) {
  const id = "m" + String(n).padStart(5, "0");
  const createdAt = new Date(Date.UTC(2026, 0, 1) + n * 1000).toISOString();
  return n % 2 === 0
    ? { id, role: "user", content: `Question ${n}: what about this part of the plan?`, status: "complete", createdAt }
    : { id, role: "assistant", content: answerText(n), status: "complete", createdAt };
}

const METRICS = ["TaskDuration", "ScriptDuration", "RecalcStyleDuration", "LayoutDuration"];

// A meter of `page`: `measure(go, done, arg)` is the main thread's time of what `go` starts, up to
// two frames after `done(arg)` holds in the page, as a number (all tasks) carrying `script`,
// `style` and `layout`.
export async function mainThreadMeter(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const taskTime = async () => {
    const { metrics } = await cdp.send("Performance.getMetrics");
    return METRICS.map((name) => metrics.find((m) => m.name === name).value * 1000);
  };
  const twoFrames = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  return async (go, done, arg) => {
    await twoFrames();
    const before = await taskTime();
    await go();
    await page.waitForFunction(done, arg, { timeout: 120000, polling: "raf" });
    await twoFrames();
    const after = await taskTime();
    const [task, script, style, layout] = after.map((value, i) => value - before[i]);
    return Object.assign(new Number(task), { script, style, layout });
  };
}
