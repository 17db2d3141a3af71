// The measured loop of both readers: prints "READY <n>", waits for a line on
// standard input (so that all readers start together), reads `toRead` in one
// Read per request for `seconds`, and prints "READS <requests> <values> <seconds>".
import { createInterface } from "node:readline";

export async function readWhenTold(session, toRead, seconds) {
    console.log(`READY ${toRead.length}`);
    await new Promise((resolve) => createInterface({ input: process.stdin }).once("line", resolve));
    const started = process.hrtime.bigint();
    const deadline = started + BigInt(Math.round(seconds * 1e9));
    let requests = 0;
    while (process.hrtime.bigint() < deadline) {
        const values = await session.read(toRead);
        if (values.length !== toRead.length || values[0].statusCode.value !== 0) throw new Error("bad read");
        requests++;
    }
    const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
    console.log(`READS ${requests} ${requests * toRead.length} ${elapsed.toFixed(3)}`);
}
