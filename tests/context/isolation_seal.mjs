// Runs the isolation page as the host served it (read from the file named by argv[2]) with
// WebCrypto, hands it one command from the page origin argv[3] with the JSON payload argv[4],
// and prints what the frame posted to the page: the readiness note and the sealed command.
import fs from 'node:fs';
import vm from 'node:vm';
import { webcrypto } from 'node:crypto';

const [html, pageOrigin, payloadText] = [fs.readFileSync(process.argv[2], 'utf8'), process.argv[3], process.argv[4]];
const scripts = [...html.matchAll(/<script[^>]*>([\s\S]*?)<\/script>/g)].map((match) => match[1]);

const posted = [];
const listeners = [];
const window = {
  crypto: webcrypto,
  btoa,
  TextEncoder,
  setTimeout,
  addEventListener: (type, listener) => { if (type === 'message') listeners.push(listener); },
  parent: { postMessage: (message, targetOrigin) => posted.push({ message, targetOrigin }) },
};
window.window = window;
const context = vm.createContext(window);
vm.runInContext('Object.freeze(Object.prototype);', context);
for (const script of scripts) vm.runInContext(script, context);

const command = { cmd: 'select_agent', callback: 1, error: 2, options: {}, payload: JSON.parse(payloadText) };
// A message from another origin must be ignored.
for (const listener of listeners) await listener({ origin: 'https://elsewhere.example', data: command });
for (const listener of listeners) await listener({ origin: pageOrigin, data: command });
// The frame posts both once its sealing is done, which a busy machine may hold back a while.
const givenUp = Date.now() + 180_000;
while (posted.length < 2 && Date.now() < givenUp) await new Promise((resolve) => setTimeout(resolve, 10));
process.stdout.write(JSON.stringify(posted));
