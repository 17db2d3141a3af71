// Run by varrow_core_login_test beside the real core (CORE_MODE): logs in
// with the core account CORE_USER/CORE_PASSWORD, is refused with a wrong
// password, and in cloud mode calls activate on the type's own tool object,
// which core refuses: it holds no such tool, and says so before it would
// look for the missing gateway. Exits 0 when all holds.
import assert from "node:assert/strict";
import mqtt from "mqtt";
import { StatusCodes } from "node-opcua-client";
import { brokerUrl, newPki, openSession, startVarrow, trustArgs, user, waitFor } from "./varrow.mjs";

const pki = newPki();
const run = await startVarrow(pki, trustArgs(pki));
const watcher = await mqtt.connectAsync(brokerUrl, { clientId: `watcher-${process.pid}`, reconnectPeriod: 0 });
const answers = [];
watcher.on("message", (topic, payload) => answers.push({ topic, message: JSON.parse(payload.toString()) }));
await watcher.subscribeAsync("+/opcua/res/core/#");
try {
    await waitFor(() => run.log.includes("mosq_on_connect err=0"), "the main client's connection");
    await assert.rejects(openSession(pki, run.url, user(process.env.CORE_USER, "wrong password")), /BadUserAccessDenied/);
    const s = await openSession(pki, run.url, user(process.env.CORE_USER, process.env.CORE_PASSWORD));
    try {
        // The watcher's copy of core's answer may come after the session is open.
        await waitFor(() => answers.find((a) => a.topic.endsWith("/opcua/res/core/auth/login") &&
            a.message.status === "ok"), "core's login answer");
        if (process.env.CORE_MODE === "cloud") {
            const result = await s.session.call({ objectId: "ns=2;i=2014", methodId: "ns=2;i=2028", inputArguments: [
                { dataType: 9, arrayType: 0, value: [0, 1] }] });
            assert.equal(result.statusCode, StatusCodes.Good);
            const refusal = await waitFor(() => answers.find((a) => a.topic.endsWith("/set_press_mode")), "core's answer");
            assert.equal(refusal.message.status, "not_found", JSON.stringify(refusal));
            assert.equal(refusal.message.body.errors, "Could not find tool KYVDatenhalter", JSON.stringify(refusal));
        }
    } finally {
        await s.close();
    }
} catch (e) {
    console.error(e, run.log);
    process.exitCode = 1;
} finally {
    await watcher.endAsync();
    await run.stop();
    pki.remove();
}
