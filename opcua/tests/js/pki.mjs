// Certificates for the security tests, made with the openssl command line in
// a fresh temporary folder: the server's, a trusted self-signed client, an
// untrusted one, a CA with a good, a revoked and an expired client, the CA's
// revocation list, and the server's trust, issuer and revocation folders.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export const clientUri = "urn:kyv:opcua:test-client";

const extensions = `
[ req ]
distinguished_name = dn
prompt = no
x509_extensions = app
[ dn ]
CN = \${ENV::CN}
[ app ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment
extendedKeyUsage = serverAuth, clientAuth
subjectAltName = \${ENV::SAN}
[ authority ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = \${ENV::CA_DIR}
database = $dir/index.txt
new_certs_dir = $dir
certificate = $dir/ca.pem
private_key = $dir/ca.key
serial = $dir/serial
crlnumber = $dir/crlnumber
default_md = sha256
default_days = 30
default_crl_days = 30
policy = any_name
copy_extensions = none
unique_subject = no
[ any_name ]
commonName = supplied
`;

function openssl(root, env, ...args) {
    execFileSync("openssl", args, {
        cwd: root,
        env: { ...process.env, CN: "x", SAN: `URI:${clientUri}`, CA_DIR: path.join(root, "ca"), ...env },
        stdio: ["ignore", "ignore", "pipe"],
    });
}

function der(root, name) {
    openssl(root, {}, "x509", "-in", `${name}.pem`, "-outform", "DER", "-out", `${name}.der`);
    return path.join(root, `${name}.der`);
}

// A self-signed application certificate `name.pem` with its key `name.key`.
function selfSigned(root, name, san) {
    openssl(root, { CN: name, SAN: san }, "req", "-x509", "-config", "openssl.cnf", "-newkey", "rsa:2048", "-nodes",
        "-keyout", `${name}.key`, "-out", `${name}.pem`, "-days", "30");
}

// A client certificate issued by the CA, valid from `start` to `end` when given.
function issued(root, name, dates = []) {
    openssl(root, { CN: name }, "req", "-new", "-config", "openssl.cnf", "-newkey", "rsa:2048", "-nodes",
        "-keyout", `${name}.key`, "-out", `${name}.csr`);
    openssl(root, { CN: name }, "ca", "-batch", "-config", "openssl.cnf", "-extensions", "app", "-in", `${name}.csr`,
        "-out", `${name}.pem`, ...dates);
}

// `serverUri` is the application URI in the server certificate.
export function makePki({ serverUri = "urn:kyv:opcua:server" } = {}) {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), "opcua-pki-"));
    fs.writeFileSync(path.join(root, "openssl.cnf"), extensions);
    for (const dir of ["ca", "trust", "issuers", "revocation"]) fs.mkdirSync(path.join(root, dir));
    fs.writeFileSync(path.join(root, "ca", "index.txt"), "");
    fs.writeFileSync(path.join(root, "ca", "serial"), "1000\n");
    fs.writeFileSync(path.join(root, "ca", "crlnumber"), "1000\n");

    selfSigned(root, "server", `URI:${serverUri},DNS:localhost,IP:127.0.0.1`);
    openssl(root, {}, "pkey", "-in", "server.key", "-outform", "DER", "-out", "server.key.der");
    selfSigned(root, "trusted", `URI:${clientUri}`);
    selfSigned(root, "stranger", `URI:${clientUri}`);
    selfSigned(root, "otherUri", "URI:urn:somebody:else");
    openssl(root, { CN: "test CA" }, "req", "-x509", "-config", "openssl.cnf", "-extensions", "authority",
        "-newkey", "rsa:2048", "-nodes", "-keyout", "ca/ca.key", "-out", "ca/ca.pem", "-days", "30");
    issued(root, "member");
    issued(root, "revoked");
    issued(root, "expired", ["-startdate", "20200101000000Z", "-enddate", "20200201000000Z"]);
    openssl(root, {}, "ca", "-config", "openssl.cnf", "-revoke", "revoked.pem");
    openssl(root, {}, "ca", "-config", "openssl.cnf", "-gencrl", "-out", "ca.crl.pem");
    openssl(root, {}, "crl", "-in", "ca.crl.pem", "-outform", "DER", "-out", "revocation/ca.crl");

    fs.copyFileSync(der(root, "trusted"), path.join(root, "trust", "trusted.der"));
    fs.copyFileSync(der(root, "otherUri"), path.join(root, "trust", "otherUri.der"));
    fs.copyFileSync(path.join(root, "ca", "ca.pem"), path.join(root, "trust", "ca.pem"));
    const client = (name) => ({ certificateFile: path.join(root, `${name}.pem`), privateKeyFile: path.join(root, `${name}.key`) });
    return {
        root,
        serverArgs: ["--certificate", der(root, "server"), "--private-key", path.join(root, "server.key.der"),
            "--trust", path.join(root, "trust"), "--issuers", path.join(root, "issuers"),
            "--revocation", path.join(root, "revocation")],
        client,
        // Puts a client's certificate into the server's trust folder.
        trust(name) { fs.copyFileSync(der(root, name), path.join(root, "trust", `${name}.der`)); },
        remove() { fs.rmSync(root, { recursive: true, force: true }); },
    };
}
