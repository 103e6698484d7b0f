// An independent reader of the server's MCAP files, for the tests: the
// project's npm-pinned @mcap/core (with fzstd for zstd chunks) reads FILE
// and prints what it found as one JSON object.
//
//   node mcap_read.mjs FILE [--stream] [--all]
//
// By default the file is read through its summary and chunk indexes, as
// tools that seek do; --stream reads it record by record from the start, as
// a file cut short must be read. --all lists every message's bytes (in hex),
// not only the first three of each channel. Exits 77 (skipped) when @mcap/core is not
// installed, 1 when the file cannot be read.

import { open } from 'node:fs/promises';

let core, fzstd;
try {
  core = await import('@mcap/core');
  fzstd = await import('fzstd');
} catch {
  console.log('SKIPPED: @mcap/core is not installed (npm ci --prefix viewer)');
  process.exit(77);
}

const file = process.argv[2];
const streamed = process.argv.includes('--stream');
const listed = process.argv.includes('--all') ? Infinity : 3;
const decompressHandlers = { zstd: (data) => fzstd.decompress(data) };
const hex = (bytes) => Buffer.from(bytes).toString('hex');

function summarise(channels, schemas, messages) {
  const byChannel = new Map();
  for (const m of messages) {
    const c = byChannel.get(m.channelId) ?? { count: 0, first: [], logTimes: [] };
    c.count++;
    if (c.first.length < listed) c.first.push(hex(m.data));
    c.logTimes.push(Number(m.logTime));
    byChannel.set(m.channelId, c);
  }
  return [...channels.values()].map((ch) => {
    const c = byChannel.get(ch.id) ?? { count: 0, first: [], logTimes: [] };
    const schema = schemas.get(ch.schemaId);
    return { id: ch.id, topic: ch.topic, messageEncoding: ch.messageEncoding, schemaName: schema?.name,
      schemaEncoding: schema?.encoding, schemaBytes: schema?.data.length ?? 0, count: c.count, first: c.first,
      ordered: c.logTimes.every((t, i) => i === 0 || t >= c.logTimes[i - 1]) };
  });
}

// Metadata records by name (the first of each name), and every one in order.
const metadata = {}, metadataAll = [];
const keep = (record) => {
  const entries = Object.fromEntries(record.metadata);
  metadata[record.name] ??= entries;
  metadataAll.push({ name: record.name, ...entries });
};

const handle = await open(file, 'r');
try {
  if (streamed) {
    const reader = new core.McapStreamReader({ decompressHandlers, validateCrcs: true });
    reader.append(await handle.readFile());
    const channels = new Map(), schemas = new Map(), messages = [];
    let chunks = 0, footer = false;
    for (let record; (record = reader.nextRecord());) {
      if (record.type === 'Channel') channels.set(record.id, record);
      else if (record.type === 'Schema') schemas.set(record.id, record);
      else if (record.type === 'Message') messages.push(record);
      else if (record.type === 'Metadata') keep(record);
      else if (record.type === 'Footer') footer = true;
      else if (record.type === 'Chunk') chunks++;
    }
    console.log(JSON.stringify({ complete: reader.done() && footer, channels: summarise(channels, schemas, messages),
      messages: messages.length, metadata, metadataAll }));
  } else {
    const size = BigInt((await handle.stat()).size);
    const readable = {
      size: async () => size,
      read: async (offset, length) => {
        const buffer = new Uint8Array(Number(length));
        await handle.read(buffer, 0, Number(length), Number(offset));
        return buffer;
      },
    };
    const reader = await core.McapIndexedReader.Initialize({ readable, decompressHandlers });
    const messages = [];
    for await (const m of reader.readMessages()) messages.push(m);
    for await (const m of reader.readMetadata()) keep(m);
    const indexed = reader.chunkIndexes.reduce((n, c) => n + Number(c.uncompressedSize) > 0 ? n + 1 : n, 0);
    // A seek: the messages from the middle of the recording on.
    const start = reader.statistics.messageStartTime, end = reader.statistics.messageEndTime;
    const middle = start + (end - start) / 2n;
    let fromMiddle = 0;
    for await (const m of reader.readMessages({ startTime: middle })) if (m.logTime >= middle) fromMiddle++;
    console.log(JSON.stringify({ complete: true, channels: summarise(reader.channelsById, reader.schemasById, messages),
      messages: messages.length, statisticsMessages: Number(reader.statistics.messageCount),
      chunks: reader.chunkIndexes.length, indexedChunks: indexed, fromMiddle,
      startTime: Number(start), endTime: Number(end), metadata, metadataAll }));
  }
} catch (e) {
  console.log(JSON.stringify({ error: String(e?.message ?? e) }));
  process.exitCode = 1;
} finally {
  await handle.close();
}
