#!/usr/bin/env node
// Turns the standard node set and status code list into the C++ tables of the
// OPC UA layer. Run by hand after changing the pinned packages:
//   node opcua/gen/generate.js [output-dir]   (default: opcua/gen/out)
"use strict";
const fs = require("fs");
const path = require("path");

const here = __dirname;
const outDir = path.resolve(process.argv[2] || path.join(here, "out"));
const nodesetFile = require.resolve("node-opcua-nodesets/nodesets/Opc.Ua.NodeSet2.xml", { paths: [here] });
const constants = require(require.resolve("node-opcua-constants", { paths: [here] }));
const { StatusCodes } = require(require.resolve("node-opcua-status-code", { paths: [here] }));

// Instances a server exposes, with every component and property below them.
const deepRoots = [2256, 11704, 78, 80, 83, 11508, 11510];
// Instances taken alone (their own children are not all wanted).
const shallowRoots = [84, 85, 86, 87, 88, 89, 90, 91, 2253, 2254, 2255, 2267, 2994, 2268,
  2269, 2271, 2272, 2735, 11702, 11703, 2996];
// Types a server's own model builds on; their supertypes come along.
const typeRoots = [58, 61, 62, 63, 68, 76, 77, 2004, 2013, 11564, 2138, 3051];

// Structures the layer encodes or decodes; their binary encoding ids are generated.
const encodedTypes = ["ServiceFault", "OpenSecureChannelRequest", "OpenSecureChannelResponse",
  "CloseSecureChannelRequest", "CloseSecureChannelResponse", "GetEndpointsRequest", "GetEndpointsResponse",
  "FindServersRequest", "FindServersResponse", "CreateSessionRequest", "CreateSessionResponse",
  "ActivateSessionRequest", "ActivateSessionResponse", "CloseSessionRequest", "CloseSessionResponse",
  "BrowseRequest", "BrowseResponse", "BrowseNextRequest", "BrowseNextResponse", "ReadRequest", "ReadResponse",
  "WriteRequest", "WriteResponse", "CallRequest", "CallResponse", "TranslateBrowsePathsToNodeIdsRequest",
  "TranslateBrowsePathsToNodeIdsResponse", "RegisterNodesRequest", "RegisterNodesResponse",
  "UnregisterNodesRequest", "UnregisterNodesResponse", "AnonymousIdentityToken", "UserNameIdentityToken",
  "X509IdentityToken", "IssuedIdentityToken", "Argument", "BuildInfo", "ServerStatusDataType",
  "CreateSubscriptionRequest", "CreateSubscriptionResponse", "ModifySubscriptionRequest",
  "ModifySubscriptionResponse", "SetPublishingModeRequest", "SetPublishingModeResponse",
  "DeleteSubscriptionsRequest", "DeleteSubscriptionsResponse", "PublishRequest", "PublishResponse",
  "RepublishRequest", "RepublishResponse", "TransferSubscriptionsRequest", "CreateMonitoredItemsRequest",
  "CreateMonitoredItemsResponse", "ModifyMonitoredItemsRequest", "ModifyMonitoredItemsResponse",
  "SetMonitoringModeRequest", "SetMonitoringModeResponse", "DeleteMonitoredItemsRequest",
  "DeleteMonitoredItemsResponse", "DataChangeNotification", "StatusChangeNotification", "DataChangeFilter",
  "EventFilter", "AggregateFilter"];

const nodeClassCode = { UAObject: 1, UAVariable: 2, UAMethod: 4, UAObjectType: 8,
  UAVariableType: 16, UAReferenceType: 32, UADataType: 64, UAView: 128 };

function parseNodeSet(xml) {
  const aliases = {};
  for (const m of xml.matchAll(/<Alias Alias="([^"]+)">i=(\d+)<\/Alias>/g)) aliases[m[1]] = Number(m[2]);
  const numeric = (text) => {
    const m = /^i=(\d+)$/.exec(text);
    if (m) return Number(m[1]);
    if (text in aliases) return aliases[text];
    return undefined;
  };
  const nodes = new Map();
  const refs = [];
  const nodeRe = /<(UAObject|UAVariable|UAMethod|UAObjectType|UAVariableType|UAReferenceType|UADataType|UAView) ([^>]*?)(\/>|>([\s\S]*?)<\/\1>)/g;
  for (const m of xml.matchAll(nodeRe)) {
    const cls = nodeClassCode[m[1]];
    if (!cls) continue;
    const attrs = {};
    for (const a of m[2].matchAll(/(\w+)="([^"]*)"/g)) attrs[a[1]] = a[2];
    const id = numeric(attrs.NodeId);
    if (id === undefined) continue;
    const body = m[4] || "";
    const dn = /<DisplayName[^>]*>([^<]*)<\/DisplayName>/.exec(body);
    const inv = /<InverseName[^>]*>([^<]*)<\/InverseName>/.exec(body);
    nodes.set(id, {
      id, cls,
      browseName: attrs.BrowseName.replace(/^\d+:/, ""),
      displayName: dn ? dn[1] : attrs.BrowseName,
      dataType: attrs.DataType ? numeric(attrs.DataType) || 0 : 0,
      valueRank: attrs.ValueRank !== undefined ? Number(attrs.ValueRank) : (cls === 2 || cls === 16 ? -1 : 0),
      accessLevel: attrs.AccessLevel !== undefined ? Number(attrs.AccessLevel) : 1,
      abstract: attrs.IsAbstract === "true",
      symmetric: attrs.Symmetric === "true",
      executable: cls === 4,
      eventNotifier: attrs.EventNotifier !== undefined ? Number(attrs.EventNotifier) : 0,
      inverseName: inv ? inv[1] : "",
    });
    for (const r of body.matchAll(/<Reference ReferenceType="([^"]+)"( IsForward="false")?>([^<]+)<\/Reference>/g)) {
      const type = numeric(r[1]);
      const other = numeric(r[3]);
      if (type === undefined || other === undefined) continue;
      refs.push(r[2] ? { source: other, type, target: id } : { source: id, type, target: other });
    }
  }
  return { nodes, refs };
}

function selectSubset({ nodes, refs }) {
  const forward = new Map();
  for (const r of refs) {
    if (!forward.has(r.source)) forward.set(r.source, []);
    forward.get(r.source).push(r);
  }
  const keep = new Set();
  const addDeep = (id) => {
    if (keep.has(id) || !nodes.has(id)) return;
    keep.add(id);
    for (const r of forward.get(id) || []) if (r.type === 46 || r.type === 47) addDeep(r.target);
  };
  deepRoots.forEach(addDeep);
  shallowRoots.forEach((id) => keep.add(id));
  for (const n of nodes.values()) if (n.cls === 32 || n.cls === 64) keep.add(n.id);
  for (const n of nodes.values()) {
    if (n.cls !== 64) continue;
    for (const r of forward.get(n.id) || []) {
      if (r.type === 38 && nodes.get(r.target)?.browseName === "Default Binary") keep.add(r.target);
    }
  }
  // Type definitions of kept instances and the supertypes of every kept type.
  const supertype = new Map();
  for (const r of refs) if (r.type === 45) supertype.set(r.target, r.source);
  const types = new Set(typeRoots);
  for (const id of keep) for (const r of forward.get(id) || []) if (r.type === 40) types.add(r.target);
  for (let id of types) {
    while (id !== undefined && !keep.has(id)) { keep.add(id); id = supertype.get(id); }
  }
  for (const id of [...keep]) {
    let s = supertype.get(id);
    while (s !== undefined && !keep.has(s)) { keep.add(s); s = supertype.get(s); }
  }
  const seen = new Set();
  const keptRefs = refs.filter((r) => {
    const key = `${r.source},${r.type},${r.target}`;
    if (seen.has(key) || !keep.has(r.source) || !keep.has(r.target)) return false;
    seen.add(key);
    return true;
  }).sort((a, b) => a.source - b.source || a.type - b.type || a.target - b.target);
  const missing = [...keep].filter((id) => !nodes.has(id));
  if (missing.length) throw new Error(`nodes not in the node set: ${missing.join(", ")}`);
  const keptNodes = [...keep].sort((a, b) => a - b).map((id) => nodes.get(id));
  return { nodes: keptNodes, refs: keptRefs };
}

const cstr = (s) => JSON.stringify(s);
const banner = "// Generated by opcua/gen/generate.js from the standard node set. Do not edit.\n";

function symbolNames() {
  const names = new Map();
  for (const group of ["DataTypeIds", "ReferenceTypeIds", "ObjectTypeIds", "VariableTypeIds", "ObjectIds", "VariableIds", "MethodIds"]) {
    for (const [name, value] of Object.entries(constants[group])) {
      if (typeof value === "number" && !names.has(value)) names.set(value, name);
    }
  }
  return names;
}

function writeTable(subset) {
  const flags = (n) => (n.abstract ? 1 : 0) | (n.symmetric ? 2 : 0) | (n.executable ? 4 : 0);
  let out = banner + '#include "ns0_table.h"\n\nnamespace opcua::ns0 {\n\nconst Ns0Node kNodes[] = {\n';
  for (const n of subset.nodes) {
    out += `    {${n.id}, ${n.cls}, ${cstr(n.browseName)}, ${n.displayName === n.browseName ? "nullptr" : cstr(n.displayName)}, ` +
      `${n.dataType}, ${n.valueRank}, ${n.accessLevel}, ${n.eventNotifier}, ${flags(n)}, ${n.inverseName ? cstr(n.inverseName) : "nullptr"}},\n`;
  }
  out += "};\nconst std::size_t kNodeCount = sizeof(kNodes) / sizeof(kNodes[0]);\n\nconst Ns0Reference kReferences[] = {\n";
  for (const r of subset.refs) out += `    {${r.source}, ${r.type}, ${r.target}},\n`;
  out += "};\nconst std::size_t kReferenceCount = sizeof(kReferences) / sizeof(kReferences[0]);\n\n}  // namespace opcua::ns0\n";
  fs.writeFileSync(path.join(outDir, "ns0_table.cc"), out);
}

function writeNodeIds(subset) {
  const names = symbolNames();
  const used = new Set();
  let out = banner + "#pragma once\n\n#include <cstdint>\n\n// Numeric ids of the namespace 0 nodes the server exposes.\nnamespace opcua::id {\n\n";
  for (const n of subset.nodes) {
    const name = names.get(n.id);
    if (!name || used.has(name)) continue;
    used.add(name);
    out += `inline constexpr std::uint32_t ${name} = ${n.id};\n`;
  }
  out += "\n}  // namespace opcua::id\n";
  fs.writeFileSync(path.join(outDir, "opcua", "node_ids.h"), out);
}

function statusList() {
  const list = [];
  for (const key of Object.getOwnPropertyNames(StatusCodes)) {
    const c = StatusCodes[key];
    if (!c || typeof c.value !== "number" || c.name !== key || key === "Good" && c.value !== 0) continue;
    list.push({ name: key, value: c.value >>> 0, description: c.description || "" });
  }
  list.sort((a, b) => a.value - b.value || a.name.localeCompare(b.name));
  return list.filter((c, i) => i === 0 || c.value !== list[i - 1].value);
}

function writeStatusCodes() {
  const list = statusList();
  const hex = (v) => "0x" + v.toString(16).toUpperCase().padStart(8, "0") + "u";
  let h = banner + "#pragma once\n\n#include <cstdint>\n\n// Standard OPC UA status codes.\nnamespace opcua::status {\n\n";
  for (const c of list) h += `inline constexpr std::uint32_t ${c.name} = ${hex(c.value)};\n`;
  h += "\n}  // namespace opcua::status\n";
  fs.writeFileSync(path.join(outDir, "opcua", "status_codes.h"), h);
  let cc = banner + '#include "status_table.h"\n\nnamespace opcua {\n\nconst StatusName kStatusNames[] = {\n';
  for (const c of list) cc += `    {${hex(c.value)}, ${cstr(c.name)}},\n`;
  cc += "};\nconst std::size_t kStatusNameCount = sizeof(kStatusNames) / sizeof(kStatusNames[0]);\n\n}  // namespace opcua\n";
  fs.writeFileSync(path.join(outDir, "status_names.cc"), cc);
}

function writeEncodingIds() {
  let out = banner + "#pragma once\n\n#include <cstdint>\n\n// Binary encoding ids of the structures the layer encodes or decodes.\nnamespace opcua::encoding {\n\n";
  for (const name of encodedTypes) {
    const id = constants.ObjectIds[`${name}_Encoding_DefaultBinary`];
    if (typeof id !== "number") throw new Error(`no binary encoding id for ${name}`);
    out += `inline constexpr std::uint32_t ${name} = ${id};\n`;
  }
  out += "\n}  // namespace opcua::encoding\n";
  fs.writeFileSync(path.join(outDir, "opcua", "encoding_ids.h"), out);
}

fs.mkdirSync(path.join(outDir, "opcua"), { recursive: true });
const subset = selectSubset(parseNodeSet(fs.readFileSync(nodesetFile, "utf8")));
writeTable(subset);
writeNodeIds(subset);
writeStatusCodes();
writeEncodingIds();
console.log(`generate: ${subset.nodes.length} nodes, ${subset.refs.length} references -> ${outDir}`);
