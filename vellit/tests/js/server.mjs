// Starts the coupler test server and hands out its port; stops it on close.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import readline from 'node:readline';

export async function startServer() {
  const binary = process.env.VELLIT_COUPLER_TEST_SERVER;
  if (!binary) throw new Error('VELLIT_COUPLER_TEST_SERVER is not set (run through ctest)');
  const child = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('test server did not start')), 60000);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(Object.assign(new Error(`test server ended with ${code}`), { exitCode: code }));
    });
    lines.on('line', (line) => {
      const m = /^LISTENING (\d+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
  });
  return {
    port,
    async stop() {
      child.stdin.end();
      if (child.exitCode === null) await once(child, 'exit');
    },
  };
}
