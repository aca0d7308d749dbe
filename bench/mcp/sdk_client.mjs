// The TypeScript SDK's client doing the same calls as mcp_bench: connect to the server started
// as `node <script> stdio`, then `count` sequential tools/call of echo. Prints one JSON line.
// Usage: node sdk_client.mjs <peer folder> <server script> <count>
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [peerDir, serverScript, countText] = process.argv.slice(2);
const require = createRequire(path.join(peerDir, 'package.json'));
const load = (name) => import(pathToFileURL(require.resolve(name)).href);
const { Client } = await load('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await load('@modelcontextprotocol/sdk/client/stdio.js');

const transport = new StdioClientTransport({ command: process.execPath, args: [serverScript, 'stdio'], stderr: 'ignore' });
const client = new Client({ name: 'sdk-bench', version: '1.0.0' });
await client.connect(transport);

const count = Number(countText);
const samples = [];
for (let i = 0; i < count; i++) {
  const start = process.hrtime.bigint();
  const result = await client.callTool({ name: 'echo', arguments: { message: 'ping' } });
  samples.push(Number(process.hrtime.bigint() - start) / 1000);
  if (result.content?.[0]?.text !== 'Echo: ping') throw new Error('unexpected answer');
}
await client.close();
samples.sort((a, b) => a - b);
const at = (q) => samples[Math.min(samples.length - 1, Math.floor(q * samples.length))];
console.log(JSON.stringify({ median_us: at(0.5), p99_us: at(0.99), peak_rss_kb: process.resourceUsage().maxRSS }));
