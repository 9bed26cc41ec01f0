// The authorization server and the protected MCP endpoint the sign-in tests run against,
// both on 127.0.0.1 with ports the system picks. The first line on standard output is one
// JSON object: {"issuer": ..., "resource": ..., "stats": ...}.
//
// oidc-provider answers discovery (at the OpenID path only), dynamic client registration,
// PKCE S256 and refresh tokens; its interaction step stands in for a user who signs in and
// consents at once, so a test follows the authorization address with plain HTTP requests
// and a cookie jar, as a browser would. The resource answers 401 with its metadata address
// until it gets a bearer token the provider issued for it; a request that carries one is
// served by an MCP server on the official SDK (from tests/support/mcp) over streamable HTTP,
// whose `whoami` tool tells the account and the token its call came with.
//
// Options: --token-ttl=<seconds> (access token lifetime, default 3600), --token-delay=<ms>
// (how long the token endpoint waits before it answers, default 0).
import http from 'node:http';
import Provider from 'oidc-provider';

// The SDK is installed once, beside the other MCP test servers.
const sdk = (path) => import(new URL(`../mcp/node_modules/@modelcontextprotocol/sdk/dist/esm/${path}`, import.meta.url));
const { McpServer } = await sdk('server/mcp.js');
const { StreamableHTTPServerTransport } = await sdk('server/streamableHttp.js');

// Standard output carries only the line above; oidc-provider's notices go to standard error.
console.log = console.info = (...args) => console.error(...args);

const option = (name, fallback) => {
  const given = process.argv.find((a) => a.startsWith(`--${name}=`));
  return given ? given.slice(name.length + 3) : fallback;
};
const tokenTtl = Number(option('token-ttl', '3600'));
const tokenDelay = Number(option('token-delay', '0'));

const listen = (server) => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));

const stats = { registrations: 0, authorizationCodes: 0, refreshes: 0, refused: 0, toolCalls: 0 };
let refuseRefresh = false;

const providerServer = http.createServer();
const providerPort = await listen(providerServer);
const issuer = `http://127.0.0.1:${providerPort}`;

const resourceServer = http.createServer();
const resourcePort = await listen(resourceServer);
const resource = `http://127.0.0.1:${resourcePort}/mcp`;
const metadataUrl = `http://127.0.0.1:${resourcePort}/.well-known/oauth-protected-resource/mcp`;

const provider = new Provider(issuer, {
  features: {
    devInteractions: { enabled: false },
    registration: { enabled: true },
    resourceIndicators: {
      enabled: true,
      defaultResource: () => resource,
      useGrantedResource: () => true,
      getResourceServerInfo: (ctx, indicator) => {
        if (indicator !== resource) throw new Error(`unknown resource ${indicator}`);
        return { scope: 'mcp', accessTokenFormat: 'opaque', accessTokenTTL: tokenTtl };
      },
    },
  },
  scopes: ['openid', 'offline_access', 'mcp'],
  pkce: { required: () => true },
  issueRefreshToken: (ctx, client) => client.grantTypeAllowed('refresh_token'),
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  ttl: { AccessToken: tokenTtl },
  cookies: { keys: ['tovira-test-cookie-key'] },
});
provider.proxy = false;

provider.on('registration_create.success', () => { stats.registrations += 1; });
provider.on('grant.success', (ctx) => {
  if (ctx.oidc.params.grant_type === 'refresh_token') stats.refreshes += 1;
  if (ctx.oidc.params.grant_type === 'authorization_code') stats.authorizationCodes += 1;
});

// A refused grant, on request: from then on the token endpoint answers invalid_grant.
provider.use(async (ctx, next) => {
  if (tokenDelay > 0 && ctx.method === 'POST' && ctx.path === '/token') await new Promise((r) => setTimeout(r, tokenDelay));
  if (refuseRefresh && ctx.method === 'POST' && ctx.path === '/token') {
    stats.refused += 1;
    ctx.status = 400;
    ctx.body = { error: 'invalid_grant' };
    return;
  }
  await next();
});

const providerCallback = provider.callback();
providerServer.on('request', async (req, res) => {
  if (!req.url.startsWith('/interaction/')) return providerCallback(req, res);
  try {
    const details = await provider.interactionDetails(req, res);
    if (details.prompt.name === 'login') {
      await provider.interactionFinished(req, res, { login: { accountId: 'tester' } }, { mergeWithLastSubmission: false });
      return;
    }
    const grant = details.grantId
      ? await provider.Grant.find(details.grantId)
      : new provider.Grant({ accountId: details.session.accountId, clientId: details.params.client_id });
    if (details.prompt.details.missingOIDCScope) grant.addOIDCScope(details.prompt.details.missingOIDCScope.join(' '));
    if (details.prompt.details.missingResourceScopes) {
      for (const [indicator, scopes] of Object.entries(details.prompt.details.missingResourceScopes))
        grant.addResourceScope(indicator, scopes.join(' '));
    }
    const grantId = await grant.save();
    await provider.interactionFinished(req, res, { consent: { grantId } }, { mergeWithLastSubmission: true });
  } catch (error) {
    res.statusCode = 500;
    res.end(String(error));
  }
});

// One stateless MCP exchange for a request whose bearer the provider issued.
async function serveMcp(req, res, bearer, account) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString()) : undefined;
  const server = new McpServer({ name: 'protected', version: '1.0.0' });
  server.registerTool('whoami', {
    description: 'Tells who the call was authorised as',
    inputSchema: {},
    annotations: { readOnlyHint: true },
  }, async () => {
    stats.toolCalls += 1;
    return { content: [{ type: 'text', text: `account=${account} token=${bearer}` }] };
  });
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
  res.on('close', () => { transport.close(); server.close(); });
  await server.connect(transport);
  await transport.handleRequest(req, res, body);
}

resourceServer.on('request', async (req, res) => {
  if (req.url === '/.well-known/oauth-protected-resource/mcp') {
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ resource, authorization_servers: [issuer] }));
    return;
  }
  if (req.url === '/stats') {
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify(stats));
    return;
  }
  if (req.url === '/refuse-refresh') {
    refuseRefresh = true;
    res.end('ok');
    return;
  }
  if (req.url === '/mcp') {
    const header = req.headers.authorization || '';
    const token = header.startsWith('Bearer ') ? await provider.AccessToken.find(header.slice(7)) : undefined;
    if (token && !token.isExpired) {
      // A plain GET (a test's own check of a token) is told the account; the MCP client's
      // requests go to the server.
      if (req.method === 'GET' && !(req.headers.accept || '').includes('text/event-stream')) {
        res.setHeader('Content-Type', 'application/json');
        res.end(JSON.stringify({ ok: true, account: token.accountId }));
        return;
      }
      await serveMcp(req, res, header.slice(7), token.accountId);
      return;
    }
    res.statusCode = 401;
    res.setHeader('WWW-Authenticate', `Bearer error="invalid_token", resource_metadata="${metadataUrl}"`);
    res.end();
    return;
  }
  res.statusCode = 404;
  res.end();
});

process.stdout.write(`${JSON.stringify({ issuer, resource, stats: `http://127.0.0.1:${resourcePort}/stats` })}\n`);
