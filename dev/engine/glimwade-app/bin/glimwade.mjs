#!/usr/bin/env node
// Stand-in engine command line. `glimwade.mjs mcp` answers a minimal MCP
// session (JSON-RPC lines) on standard input and output.
import readline from 'node:readline';

const [sub] = process.argv.slice(2);

if (sub === 'mcp') {
  const rl = readline.createInterface({ input: process.stdin });
  const send = (msg) => process.stdout.write(JSON.stringify(msg) + '\n');
  rl.on('line', (line) => {
    let req;
    try {
      req = JSON.parse(line);
    } catch {
      send({ jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } });
      return;
    }
    if (req.id === undefined) return; // notification
    if (req.method === 'initialize') {
      send({
        jsonrpc: '2.0',
        id: req.id,
        result: {
          protocolVersion: (req.params && req.params.protocolVersion) || '2024-11-05',
          capabilities: { tools: {} },
          serverInfo: { name: 'glimwade', version: '0.0.0-stand-in' },
        },
      });
    } else if (req.method === 'tools/list') {
      send({ jsonrpc: '2.0', id: req.id, result: { tools: [] } });
    } else {
      send({ jsonrpc: '2.0', id: req.id, error: { code: -32601, message: 'Method not found' } });
    }
  });
  rl.on('close', () => process.exit(0));
} else if (sub === '--version' || sub === 'version') {
  process.stdout.write('0.0.0-stand-in\n');
} else {
  process.stderr.write('usage: glimwade.mjs mcp\n');
  process.exit(2);
}
