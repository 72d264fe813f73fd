#!/usr/bin/env python3
"""Checks edits of the TOML client file with an independent reader (tomllib).

Reads a manifest (JSON list of cases: input, output, mode "connect" or
"disconnect", command) and, for each case, checks that the output means
exactly the input with the former product's servers and ours removed and,
when connecting, ours set (an existing table of ours keeps its other keys,
less `enabled = false` and the HTTP transport's keys); and that every line
of the output outside our entry is a line of the input, in the same order
(nothing rewritten).
Prints one line per failing case; exits 1 when any fails.
"""
import copy
import json
import re
import sys
import tomllib

INLINE_RE = re.compile(r'^mcp_servers\s*=\s*\{')
BLOCK_RE = re.compile(r'^\[mcp_servers\.glimwade\]$|^command = ".*"$|^args = \[.*\]$'
                      r'|^(mcp_servers\.)?glimwade(\.command|\.args)? = ')
HTTP_KEYS = ("url", "bearer_token_env_var", "http_headers", "env_http_headers")


def last_part(text):
    return re.split(r'[/\\]', text)[-1].lower()


def former(key, member):
    if key == "glimwade":
        return False
    if key.lower() == "vorle":
        return True
    texts = []
    if isinstance(member, dict):
        if isinstance(member.get("command"), str):
            texts.append(member["command"])
        if isinstance(member.get("args"), list):
            texts += [a for a in member["args"] if isinstance(a, str)]
    return any(last_part(t).startswith("vorle") for t in texts)


def expected(doc, mode, command):
    want = copy.deepcopy(doc)
    servers = want.get("mcp_servers")
    if mode == "connect" and servers is None:
        servers = want["mcp_servers"] = {}
    if isinstance(servers, dict):
        for key in [k for k, v in servers.items() if former(k, v) or (mode == "disconnect" and k == "glimwade")]:
            del servers[key]
        if mode == "connect":
            own = servers.get("glimwade")
            own = {k: v for k, v in own.items() if k not in HTTP_KEYS} if isinstance(own, dict) else {}
            if own.get("enabled") is False:
                del own["enabled"]
            own.update({"command": command, "args": []})
            servers["glimwade"] = own
    if want.get("mcp_servers") == {}:
        del want["mcp_servers"]
    return want


def lines(text):
    return [l.rstrip("\r") for l in text.split("\n")]


def subsequence(small, big):
    it = iter(big)
    return all(any(x == y for y in it) for x in small)


def main():
    cases = json.load(open(sys.argv[1]))
    failed = 0
    for c in cases:
        src = open(c["input"], encoding="utf-8", newline="").read()
        out = open(c["output"], encoding="utf-8", newline="").read()
        try:
            got = tomllib.loads(out)
        except tomllib.TOMLDecodeError as e:
            print(f"{c['output']}: not valid TOML for tomllib: {e}")
            failed += 1
            continue
        if got.get("mcp_servers") == {}:
            del got["mcp_servers"]
        want = expected(tomllib.loads(src), c["mode"], c["command"])
        if got != want:
            print(f"{c['output']}: values differ\n  want {want!r}\n  got  {got!r}")
            failed += 1
            continue
        # An inline servers table is edited inside its line.
        kept = [l for l in lines(out) if l.strip() and not BLOCK_RE.match(l) and not INLINE_RE.match(l)]
        if not subsequence(kept, [l for l in lines(src) if l.strip()]):
            print(f"{c['output']}: a line outside the edit was rewritten")
            failed += 1
    print(f"checked {len(cases)} edits, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
