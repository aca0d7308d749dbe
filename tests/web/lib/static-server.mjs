// Serves the processed assets as the shell does: lookup by path alone, the standard media
// types, and for each HTML page the security policy with the script hashes and fresh nonces.
import { randomBytes } from "node:crypto";
import { createServer } from "node:http";
import { buildAssets } from "./assets.mjs";

function addSources(policy, directive, sources) {
  if (sources.length === 0) return policy;
  return policy.split("; ").map((part) => (part.split(" ")[0] === directive ? `${part} ${sources.join(" ")}` : part)).join("; ");
}

// scriptOrigins: further script sources of the page's policy (the provider scripts that the
// hosted website's policy admits; the desktop window's policy admits none).
export function pageResponse(bundle, key, scriptOrigins = []) {
  const asset = bundle.assets.get(key);
  let html = asset.body.toString("utf8");
  const scriptSources = [...scriptOrigins, ...bundle.scriptHashes, ...(bundle.pageHashes[key] || [])];
  const styleSources = [];
  for (const [placeholder, sources] of [[bundle.scriptNoncePlaceholder, scriptSources], [bundle.styleNoncePlaceholder, styleSources]]) {
    html = html.replace(new RegExp(placeholder, "g"), () => {
      const nonce = randomBytes(16).toString("base64");
      sources.push(`'nonce-${nonce}'`);
      return nonce;
    });
  }
  let policy = addSources(bundle.policy, "script-src", scriptSources);
  policy = addSources(policy, "style-src", styleSources);
  return { body: Buffer.from(html, "utf8"), policy };
}

export async function startStaticServer(settings, { scriptOrigins = [] } = {}) {
  const bundle = buildAssets(settings);
  const server = createServer((req, res) => {
    let path = new URL(req.url, "http://asset.invalid").pathname;
    if (path.length > 1 && path.endsWith("/")) path = path.slice(0, -1);
    const asset = bundle.assets.get(path);
    if (!asset || req.method !== "GET") {
      res.writeHead(404, { "content-type": "text/plain" });
      res.end("not found");
      return;
    }
    const headers = { "content-type": asset.mediaType, "cache-control": "no-store" };
    let body = asset.body;
    if (asset.mediaType.startsWith("text/html")) {
      const page = pageResponse(bundle, path, scriptOrigins);
      body = page.body;
      headers["content-security-policy"] = page.policy;
    }
    res.writeHead(200, headers);
    res.end(body);
  });
  server.keepAliveTimeout = 600000;
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    bundle,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
