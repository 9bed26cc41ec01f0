// The SDK's own client making the bench's tool call: starts the scripted SDK server over
// stdio, connects, makes the call `count` times after a warm-up and prints the mean time of
// one call in nanoseconds on standard output. With `pauseMs`, each timed call follows a pause
// of that long, as a turn's call follows the model's answer; only the calls are timed.
//   node mcp_sdk_client.mjs <sdk_server.mjs> <count> [pauseMs]
const sdk = (path) =>
  import(new URL(`../../tests/support/mcp/node_modules/@modelcontextprotocol/sdk/dist/esm/${path}`, import.meta.url));
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');

const [server, countText = '1000', pauseText = '0'] = process.argv.slice(2);
const count = Number(countText);
const pause = Number(pauseText);
const client = new Client({ name: 'bench', version: '1.0.0' });
await client.connect(new StdioClientTransport({ command: 'node', args: [server], stderr: 'ignore' }));
const call = () => client.callTool({ name: 'lookup', arguments: { word: 'kiwi' } });
for (let i = 0; i < 50; i += 1) await call();
let elapsed = 0n;
if (pause > 0) {
  for (let i = 0; i < count; i += 1) {
    await new Promise((resolve) => setTimeout(resolve, pause));
    const started = process.hrtime.bigint();
    await call();
    elapsed += process.hrtime.bigint() - started;
  }
} else {
  const started = process.hrtime.bigint();
  for (let i = 0; i < count; i += 1) await call();
  elapsed = process.hrtime.bigint() - started;
}
process.stdout.write(`${elapsed / BigInt(count)}\n`);
await client.close();
