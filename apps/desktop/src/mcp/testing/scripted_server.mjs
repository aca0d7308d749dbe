// A scriptable MCP server for the client's tests. Usage: node scripted_server.mjs <script.json>
//
// The script is a JSON object:
//   "log":      a file that receives every line read from standard input, as read
//   "pids":     a file that receives this server's process id, then those of the children it starts
//   "tools":    the "tools" array of the default tools/list answer
//   "start":    steps run once at start-up
//   "methods":  method name -> steps run for each request of that method; "<method>#<n>" for the
//               n-th request of it only (1-based). A method without steps gets a default answer.
// Steps (in order; "$ID" in a text stands for the request's id):
//   {"result": v} / {"error": v}     a reply with that member
//   {"raw": "text"}                  "text" and a line feed
//   {"rawNoNewline": "text"}         "text" without a line feed
//   {"longReply": n}                 a reply whose line is exactly n bytes, its line feed included
//   {"garbage": n}                   n bytes of "x" and a line feed
//   {"stderr": n}                    n bytes on standard error
//   {"sleep": ms}
//   {"exit": code}
//   {"stopReading": true}            never read standard input again
//   {"spawn": "group"|"session"}     start "sleep 600" in this process group, or in a session of
//                                    its own that keeps this server's standard output open
//   {"note": "text"}                 "text" appended to the log
//   {"touch": path}                  creates the file `path`
//   {"waitFor": path}                waits until the file `path` exists
//   {"silent": true}                 nothing (a method whose steps send no reply is never answered)
import fs from 'node:fs';
import readline from 'node:readline';
import { spawn } from 'node:child_process';

const script = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const counts = new Map();

function write(text) {
  let offset = 0;
  const bytes = Buffer.from(text, 'utf8');
  while (offset < bytes.length) {
    try {
      offset += fs.writeSync(1, bytes, offset);
    } catch (e) {
      if (e.code !== 'EAGAIN') throw e;
    }
  }
}

function reply(id, member, value) {
  write(JSON.stringify({ jsonrpc: '2.0', id, [member]: value }) + '\n');
}

function defaultAnswer(message) {
  const { id, method, params } = message;
  if (id === undefined) return;
  if (method === 'initialize') {
    reply(id, 'result', { protocolVersion: '2024-11-05', capabilities: { tools: {} }, serverInfo: { name: 'scripted', version: '1' } });
  } else if (method === 'tools/list') {
    reply(id, 'result', { tools: script.tools ?? [] });
  } else if (method === 'tools/call') {
    reply(id, 'result', { content: [{ type: 'text', text: JSON.stringify(params) }] });
  } else {
    reply(id, 'error', { code: -32601, message: `no method ${method}` });
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
let input;

async function run(steps, id) {
  const sub = (text) => text.split('$ID').join(String(id));
  for (const step of steps) {
    if ('result' in step) reply(id, 'result', step.result);
    else if ('error' in step) reply(id, 'error', step.error);
    else if ('raw' in step) write(sub(step.raw) + '\n');
    else if ('rawNoNewline' in step) write(sub(step.rawNoNewline));
    else if ('longReply' in step) {
      const head = `{"id":${id},"jsonrpc":"2.0","result":{"pad":"`;
      const tail = '"}}\n';
      write(head + 'p'.repeat(step.longReply - head.length - tail.length) + tail);
    } else if ('garbage' in step) write('x'.repeat(step.garbage) + '\n');
    else if ('stderr' in step) fs.writeSync(2, Buffer.alloc(step.stderr, 'e'));
    else if ('note' in step) fs.appendFileSync(script.log, sub(step.note) + '\n');
    else if ('touch' in step) fs.writeFileSync(step.touch, '');
    else if ('waitFor' in step) {
      while (!fs.existsSync(step.waitFor)) await sleep(10);
    } else if ('sleep' in step) await sleep(step.sleep);
    else if ('exit' in step) process.exit(step.exit);
    else if ('stopReading' in step) {
      input.removeAllListeners('line');
      input.removeAllListeners('close');
      input.pause();
      process.stdin.pause();
      setInterval(() => {}, 1000);
    } else if ('spawn' in step) {
      const child = spawn('sleep', ['600'], {
        detached: step.spawn === 'session',
        stdio: ['ignore', step.spawn === 'session' ? 'inherit' : 'ignore', 'ignore'],
      });
      if (script.pids) fs.appendFileSync(script.pids, `${child.pid}\n`);
      child.unref();
    }
  }
}

async function handle(message) {
  const method = message.method;
  const n = (counts.get(method) ?? 0) + 1;
  counts.set(method, n);
  const steps = script.methods?.[`${method}#${n}`] ?? script.methods?.[method];
  if (!steps) return defaultAnswer(message);
  await run(steps, message.id);
}

if (script.pids) fs.appendFileSync(script.pids, `${process.pid}\n`);
await run(script.start ?? [], null);
input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
let chain = Promise.resolve();
input.on('line', (line) => {
  if (script.log) fs.appendFileSync(script.log, line + '\n');
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  chain = chain.then(() => handle(message));
});
input.on('close', () => chain.then(() => process.exit(0)));
