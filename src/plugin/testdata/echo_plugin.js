// The Node form of the tests' echo plugin: answers every request with its method and params.
const readline = require('readline');
const rl = readline.createInterface({input: process.stdin});
rl.on('line', (line) => {
  if (!line.trim()) return;
  const msg = JSON.parse(line);
  if (msg.id === undefined) {
    if (msg.method === 'shutdown') process.exit(0);
    return;
  }
  process.stdout.write(JSON.stringify({
    jsonrpc: '2.0',
    id: msg.id,
    result: {method: msg.method, params: msg.params, runtime: 'node'}
  }) + '\n');
});
rl.on('close', () => process.exit(0));
