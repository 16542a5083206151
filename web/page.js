// The page: picks a file, runs romtest on it in a worker (worker.js), and
// shows what the command line would print, its verdict, a map of the
// chips and, for a good image, a way to save it unpacked. Nothing leaves
// the computer: the file is read in the worker, a piece at a time.
'use strict';

const $ = (id) => document.getElementById(id);

// --- Runs ---

// A worker loaded ahead of time, so that a run starts at once; each run
// takes it and loads the next.
let spare = null;

function loadWorker() {
  let worker = null;
  try {
    worker = new Worker('worker.js');
  } catch (e) {
    // A page opened from a file on disk may not start workers.
    const ready = Promise.reject(new Error('romtest could not be loaded'));
    ready.catch(() => {});
    return { worker: { terminate() {} }, ready };
  }
  const ready = new Promise((resolve, reject) => {
    worker.onmessage = (event) => {
      if (event.data.type === 'ready') resolve();
    };
    worker.onerror = (event) => {
      event.preventDefault();
      reject(new Error('romtest could not be loaded'));
    };
  });
  ready.catch(() => {});
  return { worker, ready };
}

function takeWorker() {
  const taken = spare || loadWorker();
  spare = loadWorker();
  return taken;
}

// Runs romtest on file (with output: converts it to that name). The
// handlers hear of the lines it prints, its progress and its end:
// end(status, blob, failure, milliseconds the run took). Returns a function
// that stops the run.
function runRomtest(file, output, handlers) {
  const { worker, ready } = takeWorker();
  let over = false;
  const end = (status, blob, failure, milliseconds) => {
    if (over) return;
    over = true;
    worker.terminate();
    handlers.end(status, blob, failure, milliseconds);
  };
  ready.then(() => {
    if (over) return;
    worker.onmessage = (event) => {
      const message = event.data;
      if (message.type === 'lines') handlers.lines(message.lines);
      else if (message.type === 'progress') handlers.progress(message.at, message.size);
      else if (message.type === 'exit') end(message.status, message.blob, null, message.milliseconds);
      else if (message.type === 'crash') end(1, null, message.message);
    };
    worker.onerror = (event) => {
      event.preventDefault();
      end(1, null, event.message || 'the run stopped');
    };
    worker.postMessage({ file, output });
  }, (error) => end(1, null, error.message));
  return () => {
    over = true;
    worker.terminate();
  };
}

// --- What the report says ---

const kChipLine = /^ROM Chip (\d+) = ([0-9A-F]{2}) -> (Ok|Fail)$/;

// The chips' sums and verdicts, from the report's chip lines.
function chipsOf(reportLines) {
  const sums = [];
  for (const line of reportLines) {
    const match = kChipLine.exec(line);
    if (match) sums.push({ number: Number(match[1]), sum: match[2], ok: match[3] === 'Ok' });
  }
  return sums;
}

// "2, 5-9, 12": the numbers as runs.
function numberRuns(numbers) {
  const runs = [];
  for (let i = 0; i < numbers.length;) {
    let j = i;
    while (j + 1 < numbers.length && numbers[j + 1] === numbers[j] + 1) ++j;
    runs.push(i === j ? String(numbers[i]) : `${numbers[i]}\u2013${numbers[j]}`);
    i = j + 1;
  }
  return runs.join(', ');
}

function plural(n, one, many) {
  return `${n.toLocaleString('en')} ${n === 1 ? one : many}`;
}

// The verdict in words, from the exit status and the report's last line.
function verdictOf(status, reportLines, chips) {
  const last = reportLines.length ? reportLines[reportLines.length - 1] : '';
  if (status === 0) {
    return { good: true, text: `Good: ${chips.length === 1 ? 'the chip passed' : `all ${plural(chips.length, 'chip', 'chips')} passed`}` };
  }
  if (last === 'Checksum Error!') {
    const failed = chips.filter((chip) => !chip.ok).length;
    return { good: false, text: `Bad: ${plural(failed, 'chip', 'chips')} of ${chips.length.toLocaleString('en')} failed` };
  }
  if (last === 'Illegal ROM size!') {
    return { good: false, text: 'Bad: not a whole number of chips, or too large' };
  }
  if (last.startsWith('Cannot open file ')) {
    return { good: false, text: 'Bad: the file could not be read (empty, gone, or changed while read)' };
  }
  return { good: false, text: 'Bad: the check could not finish' };
}

// The unpacked image's name: "-unpacked" before the extension.
function unpackedName(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? `${name.slice(0, dot)}-unpacked${name.slice(dot)}` : `${name}-unpacked`;
}

function sizeText(bytes) {
  const units = ['bytes', 'KiB', 'MiB', 'GiB'];
  let unit = 0;
  for (; bytes >= 1024 && unit + 1 < units.length; ++unit) bytes /= 1024;
  return unit === 0 ? `${bytes} bytes` : `${bytes.toFixed(1)} ${units[unit]}`;
}

// --- The chip map ---

const kGood = '#8ccff2';   // light sky blue
const kFail = '#a33b00';   // dark vermilion: far darker too, for any colour vision
const kMark = '#ffffff';

const chipMap = {
  chips: [],
  columns: 1,
  cell: 1,
  selected: 0,
};

// Cells as large as fit: at most 28 px, at least 1, the map at most
// about 480 px high.
function layoutChips(width, count) {
  for (let cell = 28; cell > 1; --cell) {
    const columns = Math.max(1, Math.floor(width / cell));
    if (Math.ceil(count / columns) * cell <= 480) return { cell, columns };
  }
  return { cell: 1, columns: Math.max(1, Math.floor(width)) };
}

function drawChips() {
  const canvas = $('chips');
  const chips = chipMap.chips;
  const width = canvas.parentElement.clientWidth;
  const { cell, columns } = layoutChips(width, chips.length);
  chipMap.cell = cell;
  chipMap.columns = columns;
  const rows = Math.ceil(chips.length / columns);
  const scale = window.devicePixelRatio || 1;
  canvas.style.width = `${columns * cell}px`;
  canvas.style.height = `${rows * cell}px`;
  canvas.width = Math.round(columns * cell * scale);
  canvas.height = Math.round(rows * cell * scale);
  const g = canvas.getContext('2d');
  g.setTransform(scale, 0, 0, scale, 0, 0);
  const gap = cell >= 6 ? 1 : 0;
  for (let i = 0; i < chips.length; ++i) {
    const x = (i % columns) * cell, y = Math.floor(i / columns) * cell;
    g.fillStyle = chips[i].ok ? kGood : kFail;
    g.fillRect(x, y, cell - gap, cell - gap);
    if (!chips[i].ok && cell >= 6) {
      // A cross on each failing chip, where there is room for one.
      g.strokeStyle = kMark;
      g.lineWidth = cell >= 14 ? 2 : 1;
      const m = Math.max(1.5, cell / 4);
      g.beginPath();
      g.moveTo(x + m, y + m);
      g.lineTo(x + cell - gap - m, y + cell - gap - m);
      g.moveTo(x + cell - gap - m, y + m);
      g.lineTo(x + m, y + cell - gap - m);
      g.stroke();
    }
  }
  if (document.activeElement === canvas) drawSelection(g);
}

function drawSelection(g) {
  const { cell, columns, selected } = chipMap;
  const x = (selected % columns) * cell, y = Math.floor(selected / columns) * cell;
  const size = Math.max(cell, 7);
  const at = (v) => v - (size - cell) / 2;
  g.lineWidth = 2;
  g.strokeStyle = '#000000';
  g.strokeRect(at(x) - 1, at(y) - 1, size + 2, size + 2);
  g.strokeStyle = '#ffffff';
  g.strokeRect(at(x) + 1, at(y) + 1, size - 2, size - 2);
}

function chipText(chip) {
  return `ROM Chip ${chip.number} = ${chip.sum} -> ${chip.ok ? 'Ok' : 'Fail'}`;
}

function chipAt(event) {
  const canvas = $('chips');
  const box = canvas.getBoundingClientRect();
  const column = Math.floor((event.clientX - box.left) / chipMap.cell);
  const row = Math.floor((event.clientY - box.top) / chipMap.cell);
  if (column < 0 || column >= chipMap.columns || row < 0) return -1;
  const i = row * chipMap.columns + column;
  return i < chipMap.chips.length ? i : -1;
}

function showTip(event) {
  const tip = $('chip-tip');
  const i = chipAt(event);
  if (i < 0) {
    tip.hidden = true;
    return;
  }
  tip.textContent = chipText(chipMap.chips[i]);
  tip.hidden = false;
  const box = $('chips').parentElement.getBoundingClientRect();
  const left = Math.min(event.clientX - box.left + 12, box.width - tip.offsetWidth);
  tip.style.left = `${Math.max(0, left)}px`;
  tip.style.top = `${event.clientY - box.top + 16}px`;
}

function select(i) {
  const count = chipMap.chips.length;
  chipMap.selected = Math.max(0, Math.min(count - 1, i));
  $('chip-info').textContent = chipText(chipMap.chips[chipMap.selected]);
  drawChips();
}

function onChipKey(event) {
  const { selected, columns, chips } = chipMap;
  const page = columns * Math.max(1, Math.floor(240 / chipMap.cell));
  const nextFailing = () => {
    for (let k = 1; k <= chips.length; ++k) {
      const i = (selected + k) % chips.length;
      if (!chips[i].ok) return i;
    }
    return selected;
  };
  const moves = {
    ArrowLeft: selected - 1, ArrowRight: selected + 1,
    ArrowUp: selected - columns, ArrowDown: selected + columns,
    PageUp: selected - page, PageDown: selected + page,
    Home: 0, End: chips.length - 1,
    f: nextFailing(), F: nextFailing(),
  };
  if (!(event.key in moves)) return;
  event.preventDefault();
  select(moves[event.key]);
}

function showChips(chips) {
  chipMap.chips = chips;
  const section = $('chips-section');
  section.hidden = chips.length === 0;
  if (!chips.length) return;
  const failing = chips.filter((chip) => !chip.ok).map((chip) => chip.number);
  const firstFailing = chips.findIndex((chip) => !chip.ok);
  chipMap.selected = firstFailing >= 0 ? firstFailing : 0;
  $('chip-info').textContent = '';
  $('chips').setAttribute('aria-label',
    `Map of ${plural(chips.length, 'chip', 'chips')}, ${failing.length.toLocaleString('en')} failing. ` +
    'Arrow keys move from chip to chip, F goes to the next failing chip.');
  $('failing').textContent = failing.length
    ? `Failing ${failing.length === 1 ? 'chip' : 'chips'}: ${numberRuns(failing)}`
    : 'No chip failed.';
  drawChips();
}

// --- The page's state ---

let stopRun = null;     // stops the run going on, if any
let checked = null;     // the file of the last check, and its report
let saveUrl = null;

function resetFor(file) {
  if (stopRun) stopRun();
  stopRun = null;
  if (saveUrl) URL.revokeObjectURL(saveUrl);
  saveUrl = null;
  checked = { file, lines: [] };
  document.body.dataset.status = '';
  document.body.classList.add('running');
  $('report').textContent = '';
  $('result').hidden = true;
  $('save').hidden = true;
  $('save-status').textContent = '';
  $('chips-section').hidden = true;
  $('chip-tip').hidden = true;
  $('running').hidden = false;
  $('progress').value = 0;
  $('progress-text').textContent = `Checking ${file.name} (${sizeText(file.size)})\u2026`;
}

function showProgress(at, size) {
  $('progress').value = size > 0 ? at / size : 0;
  $('progress-text').textContent = `Reading ${checked.file.name}: ${Math.floor((100 * at) / size)} % of ${sizeText(size)}`;
}

function appendReport(lines) {
  checked.lines.push(...lines);
  $('report').append(`${lines.join('\n')}\n`);
}

function check(file) {
  resetFor(file);
  const run = checked;
  run.started = performance.now();
  stopRun = runRomtest(file, null, {
    lines: appendReport,
    progress: showProgress,
    end(status, blob, failure, milliseconds) {
      if (checked !== run) return;
      stopRun = null;
      finishCheck(status, failure, milliseconds);
    },
  });
}

function finishCheck(status, failure, milliseconds) {
  document.body.classList.remove('running');
  $('running').hidden = true;
  const chips = chipsOf(checked.lines);
  const verdict = failure
    ? { good: false, text: `Bad: the check stopped (${failure})` }
    : verdictOf(status, checked.lines, chips);
  $('verdict').textContent = verdict.text;
  $('timing').textContent = failure ? '' : `${checked.file.name}, ${sizeText(checked.file.size)}: checked in ${(milliseconds / 1000).toFixed(2)} s.`;
  // The run's own time, and the page's from the choice to the verdict.
  $('timing').dataset.milliseconds = failure ? '' : String(milliseconds);
  $('timing').dataset.pageMilliseconds = String(performance.now() - checked.started);
  $('result').hidden = false;
  showChips(chips);
  if (status === 0) {
    const name = unpackedName(checked.file.name);
    $('download').textContent = `Save the unpacked image as ${name}`;
    $('download').disabled = false;
    $('save').hidden = false;
  }
  document.body.dataset.status = String(status);
  $('result').scrollIntoView({ block: 'nearest' });
}

// A second run, as `romtest FILE NAME-unpacked.EXT` would convert it; the
// Blob it makes is then saved as a download.
function save() {
  const run = checked;
  const name = unpackedName(run.file.name);
  const lines = [];
  $('download').disabled = true;
  $('save-status').textContent = `Unpacking to ${name}\u2026`;
  document.body.classList.add('running');
  stopRun = runRomtest(run.file, name, {
    lines(more) { lines.push(...more); },
    progress(at, size) {
      $('save-status').textContent = `Unpacking to ${name}: ${Math.floor((100 * at) / size)} %`;
    },
    end(status, blob, failure) {
      if (checked !== run) return;
      stopRun = null;
      document.body.classList.remove('running');
      $('download').disabled = false;
      if (status !== 0 || !blob) {
        // What this run said that the check did not: the file changed, or
        // the browser could not hold the image.
        const said = lines.filter((line) => !run.lines.includes(line));
        $('save-status').textContent = `Not saved: ${failure || said.join(' ') || 'the run failed'}`;
        return;
      }
      if (saveUrl) URL.revokeObjectURL(saveUrl);
      saveUrl = URL.createObjectURL(blob);
      const link = document.createElement('a');
      link.href = saveUrl;
      link.download = name;
      link.textContent = `${name} (${sizeText(blob.size)})`;
      $('save-status').textContent = 'Saved as ';
      $('save-status').append(link, '. If no download started, use this link.');
      link.click();
    },
  });
}

// --- Wiring ---

// One file is checked at a time, as the command line takes one.
function onFiles(files) {
  if (!files || !files.length) return;
  check(files[0]);
  if (files.length > 1) {
    $('note').textContent =
      `${files.length} files were given: only the first, ${files[0].name}, is checked.`;
  } else {
    $('note').textContent = window.location.protocol === 'file:' ? kFromFile : '';
  }
}

// What a page opened from a file on disk (the ZIP unpacked, index.html
// double-clicked) cannot do, and what to do instead.
const kFromFile = 'This page was opened as a file, and browsers do not run romtest from a file ' +
  'on disk. Serve its folder with any web server (python3 -m http.server, in the folder) and ' +
  'open http://localhost:8000/ instead.';

document.addEventListener('DOMContentLoaded', () => {
  if (window.location.protocol === 'file:') $('note').textContent = kFromFile;
  spare = loadWorker();
  const input = $('file');
  input.addEventListener('change', () => {
    onFiles(input.files);
    input.value = '';  // the same file again is a new check
  });
  $('download').addEventListener('click', save);

  // A file dropped anywhere on the page.
  document.addEventListener('dragover', (event) => {
    event.preventDefault();
    document.body.classList.add('dropping');
  });
  document.addEventListener('dragleave', (event) => {
    if (!event.relatedTarget) document.body.classList.remove('dropping');
  });
  document.addEventListener('drop', (event) => {
    event.preventDefault();
    document.body.classList.remove('dropping');
    onFiles(event.dataTransfer && event.dataTransfer.files);
  });

  const canvas = $('chips');
  canvas.addEventListener('mousemove', showTip);
  canvas.addEventListener('mouseleave', () => { $('chip-tip').hidden = true; });
  canvas.addEventListener('click', (event) => {
    const i = chipAt(event);
    if (i >= 0) select(i);
  });
  canvas.addEventListener('keydown', onChipKey);
  canvas.addEventListener('focus', () => select(chipMap.selected));
  canvas.addEventListener('blur', drawChips);
  new ResizeObserver(() => { if (chipMap.chips.length) drawChips(); }).observe(canvas.parentElement);

  // Working without the network once loaded, where the browser allows it.
  if ('serviceWorker' in navigator && window.isSecureContext) {
    navigator.serviceWorker.register('offline.js').catch(() => {});
  }
});
