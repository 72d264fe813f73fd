// Stand-in engine page, AI-client connections: with GLIMWADE_FAKE_MCP set to
// a client name, the page connects that client (mcp_connect), asks for the
// agent command (agent_command) and, when the key "d" is pressed,
// disconnects it (mcp_disconnect). Each answer is recorded as the hook
// "mcp.connect", "mcp.agent" or "mcp.disconnect" with {ok: answer} or
// {error: text}.
export function mcpConfig() {
  return process.env.GLIMWADE_FAKE_MCP || '';
}

// Script for the page's own function scope, where `invoke`, `record` and
// `config` exist.
export function mcpPageScript() {
  return `
  if (config.mcp) {
    var mcpStep = function (hook, command, args) {
      var p = invoke(command, args);
      if (!p) { record(hook, [{ error: 'no host' }]); return Promise.resolve(); }
      return p.then(function (v) { record(hook, [{ ok: v }]); },
                    function (e) { record(hook, [{ error: String(e && e.message || e) }]); });
    };
    mcpStep('mcp.connect', 'mcp_connect', { client: config.mcp })
      .then(function () { return mcpStep('mcp.agent', 'agent_command', {}); });
    document.addEventListener('keydown', function (e) {
      if (e.key === 'd') mcpStep('mcp.disconnect', 'mcp_disconnect', { client: config.mcp });
    });
  }
`;
}
