// One run of romtest, as the command line runs it: this worker is its
// process. It loads the module (romtest.js, romtest.wasm), says 'ready',
// takes one message {file, output} and calls main with the file's name
// (and the output's, for a conversion), which waits for each piece of the
// file that it reads. It hands the page what the run
// prints, how far it has read, and at the end its exit status and, for a
// conversion that succeeded, the unpacked image as a Blob. The page ends the
// worker after the run, or in the middle of one to stop it.
'use strict';

let input = null;  // the File of this run
// Reading it: {reader, byob, at, chunk, rest}. Held here, not only by its own
// pending read: a stream nothing else refers to may be collected, and its
// read then never ends.
let stream = null;
let sink = null;   // the conversion's output: Blob parts, outside the module's memory
let lines = [];    // printed, not yet posted
let lastPost = 0;

// Lines and progress go to the page at most every 50 ms: a large image
// has 131,071 lines, and the page need not hear of each.
const kPostEvery = 50;
// The file is read through one buffer of this size, used again and again.
const kChunk = 1 << 20;

function postLines() {
  if (lines.length) postMessage({ type: 'lines', lines });
  lines = [];
  lastPost = performance.now();
}

function progress(at, size) {
  if (performance.now() - lastPost < kPostEvery) return;
  postLines();
  postMessage({ type: 'progress', at, size });
}

self.Module = {
  print(line) {
    lines.push(line);
    if (performance.now() - lastPost >= kPostEvery) postLines();
  },
  printErr(line) { console.warn(line); },  // romtest itself prints nothing there
  onRuntimeInitialized() { postMessage({ type: 'ready' }); },

  // The system services of src/image/image_system_web.cc.
  romtestWeb: {
    openInput(name) { return input && name === input.name ? 1 : 0; },
    stampInput() { return { size: input.size, modified: input.lastModified }; },
    // Up to length bytes of the file at offset, handed to put(at, bytes) as
    // they come: the count, or -1 when the browser cannot read the file (it
    // changed on disk since it was picked, or is gone). The file is read as
    // a stream, on from where the last read ended, into one buffer.
    async readInput(id, offset, length, put) {
      try {
        if (!stream || stream.at !== offset) openStream(offset);
        let done = 0;
        while (done < length) {
          const { value, done: end } = await readChunk(Math.min(length - done, kChunk));
          if (end) break;
          put(done, value);
          done += value.length;
          stream.at += value.length;
        }
        progress(offset + done, input.size);
        return done;
      } catch (e) {
        stream = null;
        return -1;
      }
    },
    openSink(name) {
      sink = { name, parts: [], blob: null };
      return 1;
    },
    // Each piece is copied out of the module's memory into a Blob at once,
    // which the browser may keep on disk: the module holds one piece only.
    writeSink(id, bytes) {
      try {
        sink.parts.push(new Blob([bytes]));
        return true;
      } catch (e) {
        return false;
      }
    },
    closeSink() {
      try {
        sink.blob = new Blob(sink.parts, { type: 'application/octet-stream' });
        sink.parts = [];
        return true;
      } catch (e) {
        return false;
      }
    },
    dropSink() { sink = null; },
  },
};

// Where the browser's streams of a file can fill a buffer of the reader's
// own, it is one buffer for the whole file; elsewhere each chunk is the
// stream's.
function openStream(offset) {
  if (stream) stream.reader.cancel().catch(() => {});
  const source = input.slice(offset).stream();
  let reader = null, byob = true;
  try {
    reader = source.getReader({ mode: 'byob' });
  } catch (e) {
    reader = source.getReader();
    byob = false;
  }
  stream = { reader, byob, at: offset, chunk: new ArrayBuffer(kChunk), rest: null };
}

// At most most bytes from the stream: {value, done}.
async function readChunk(most) {
  if (stream.rest) {
    const value = stream.rest.subarray(0, most);
    stream.rest = stream.rest.length > most ? stream.rest.subarray(most) : null;
    return { value, done: false };
  }
  if (!stream.byob) {
    const { value, done } = await stream.reader.read();
    if (done) return { value: null, done };
    stream.rest = value.length > most ? value.subarray(most) : null;
    return { value: value.subarray(0, most), done: false };
  }
  const { value, done } = await stream.reader.read(new Uint8Array(stream.chunk, 0, most));
  // The buffer comes back with the bytes.
  stream.chunk = value ? value.buffer : new ArrayBuffer(kChunk);
  return { value, done };
}

// main(argc, argv), as the command line calls it, resolved with its status.
function runMain(args) {
  const argv = ['romtest', ...args].map((arg) => {
    const size = Module.lengthBytesUTF8(arg) + 1;
    const at = Module._malloc(size);
    Module.stringToUTF8(arg, at, size);
    return at;
  });
  const at = Module._malloc(4 * (argv.length + 1));
  argv.forEach((arg, i) => { Module.HEAP32[(at >> 2) + i] = arg; });
  Module.HEAP32[(at >> 2) + argv.length] = 0;
  return Module.ccall('main', 'number', ['number', 'number'], [argv.length, at], { async: true });
}

importScripts('romtest.js');

onmessage = async (event) => {
  input = event.data.file;
  const output = event.data.output;
  const started = performance.now();
  let status = 1;
  try {
    status = await runMain(output ? [input.name, output] : [input.name]);
  } catch (e) {
    // A trap or an abort: the run ended as a crashed process ends.
    postLines();
    postMessage({ type: 'crash', message: String(e) });
    return;
  }
  postLines();
  const blob = status === 0 && output && sink ? sink.blob : null;
  postMessage({ type: 'exit', status, blob, milliseconds: performance.now() - started });
};
