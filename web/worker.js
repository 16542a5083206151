// One run of romtest, as the command line runs it: this worker is its
// process. It loads the module (romtest.js, romtest.wasm), says 'ready',
// takes one message {file, output} and calls main with the file's name
// (and the output's, for a conversion). It hands the page what the run
// prints, how far it has read, and at the end its exit status and, for a
// conversion that succeeded, the unpacked image as a Blob. The page ends the
// worker after the run, or in the middle of one to stop it.
'use strict';

let input = null;  // the File of this run
let sink = null;   // the conversion's output: Blob parts, outside the module's memory
let lines = [];    // printed, not yet posted
let lastPost = 0;
let reader = null;

// Lines and progress go to the page at most every 50 ms: a large image
// has 131,071 lines, and the page need not hear of each.
const kPostEvery = 50;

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
  thisProgram: 'romtest',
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
    // A piece of the file, read at once: the run is synchronous, and so is
    // this reader, which only a worker has. Null when the browser cannot
    // read it (the file changed on disk since it was picked, or is gone).
    readInput(id, offset, length) {
      try {
        reader = reader || new FileReaderSync();
        const bytes = new Uint8Array(reader.readAsArrayBuffer(input.slice(offset, offset + length)));
        progress(offset + bytes.length, input.size);
        return bytes;
      } catch (e) {
        return null;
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

importScripts('romtest.js');

onmessage = (event) => {
  input = event.data.file;
  const output = event.data.output;
  const started = performance.now();
  let status = 1;
  try {
    status = Module.callMain(output ? [input.name, output] : [input.name]);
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
