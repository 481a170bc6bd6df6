'use strict';

// The person's viewer page. It asks the gateway stand-in's viewer side for
// a room of the game (/join, with the view type and the sound switch),
// carries the session texts (/poll, /signal), shows the picture and plays
// the sound, and sends what the person does on the picture to the agent on
// the data channel, in the forms the agent takes from that kind of viewer:
//   web page:  mouse as "mouse_<mode>_<move>_<width>_<height>_<x>_<y>" over
//              the picture shown, keys as {"command":"keyInput","key":"a_down"},
//              the page's state as "webShowState";
//   phone app: touches and clicks as "actionEvent" over the whole picture
//              area, keys as {"command":"keyInput","key":"shift_a_down"},
//              the game's buttons as "VkeyInput";
//   both:      typed text as "textInput" (type 1: a chat line for the game,
//              type 0: keys typed into the game's window).
// What the game sends back (chat, keyboard requests, viewer counts) and the
// agent's notices are shown beside the picture. The page's figures (frames
// a second, the time from the join to the first frame, and the delay from
// the game's window to the page when the game stamps its frames) go to
// /report. Query: view=web|app, sound=0|1.

const $ = (id) => document.getElementById(id);
const query = new URLSearchParams(location.search);

const page = {
  view: query.get('view') === 'app' ? 'app' : 'web',
  sound: query.get('sound') !== '0',
  session: 0,
  room: '',
  state: 'starting',
  connectionState: 'none',
  wanted: true,          // false after the person pressed Leave
  joinStarted: 0,        // performance.now() of the last join
  joinToFirstFrameMs: 0,
  firstFrame: false,
  chat: [],
  notices: [],
  errors: [],
  keyboardShown: false,
  channelOpen: false,
  inputsSent: 0,
  lastInputs: [],
  framesDecoded: 0,
  fps: 0,
  delayMs: 0,            // median of the last stamped frames
  delaySamples: 0,
  videoCodec: '',
  audioCodec: '',
  audioBytes: 0,         // sound received
  soundPlaying: false,
};

$('view').value = page.view;
$('sound').checked = page.sound;

function status(text) {
  $('status').textContent = text;
}

function remember(list, text, keep) {
  list.push(text);
  while (list.length > keep)
    list.shift();
}

function notice(text) {
  remember(page.notices, text, 50);
  const item = document.createElement('li');
  item.textContent = text;
  $('notices').appendChild(item);
  while ($('notices').children.length > 50)
    $('notices').firstChild.remove();
  item.scrollIntoView({block: 'nearest'});
}

function fail(where, e) {
  remember(page.errors, where + ': ' + (e && e.message ? e.message : String(e)), 20);
}

function post(path, obj) {
  return fetch(path, {method: 'POST', body: obj === undefined ? '' : JSON.stringify(obj)})
      .then((r) => r.json()).catch((e) => ({error: String(e)}));
}

// ---- the session --------------------------------------------------------

let viewer = null;
// Texts for the agent leave in order.
let signals = Promise.resolve();

function makeViewer(session) {
  return new ViewerConnection({
    signal: (obj) => {
      signals = signals.then(() => post('/signal?session=' + session, obj));
    },
    state: (s) => {
      page.connectionState = s;
      if (s === 'connected')
        status('Watching the game (' + (page.view === 'web' ? 'web page' : 'phone app') + ')');
      else if (s === 'failed' || s === 'disconnected')
        status('The stream was interrupted (' + s + ')');
    },
    open: () => {
      page.channelOpen = true;
      showState();
    },
    message: (label, text) => onGameText(text),
    track: onTrack,
    error: fail,
  }, 'viewer');
}

async function join() {
  if (!page.wanted || page.session)
    return;
  page.state = 'joining';
  status('Asking for a room of the game…');
  page.joinStarted = performance.now();
  page.firstFrame = false;
  page.joinToFirstFrameMs = 0;
  const answer = await post('/join', {view: page.view, sound: page.sound, resolution: 1});
  if (!page.wanted)
    return;
  if (answer.error || !answer.session) {
    status((answer.error || 'No answer from the stand-in.') + ' Trying again…');
    setTimeout(join, 2000);
    return;
  }
  page.session = answer.session;
  page.room = answer.room;
  page.state = 'waiting';
  status('Joining ' + page.room + '…');
  viewer = makeViewer(page.session);
  poll(page.session);
}

async function poll(session) {
  if (session !== page.session)
    return;  // a later session polls for itself
  let items = [];
  try {
    items = await (await fetch('/poll?session=' + session)).json();
  } catch (e) {
    fail('poll', e);
  }
  for (const item of items) {
    if (session !== page.session)
      return;
    if (item.kind === 'joined') {
      page.state = 'joined';
      status('The agent took the viewer; connecting…');
    } else if (item.kind === 'signal') {
      await viewer.handle(item.text);
    } else if (item.kind === 'status') {
      notice('Agent ' + item.command + ': ' + brief(item.value));
    } else if (item.kind === 'left') {
      ended(item.reason);
      return;
    }
  }
  setTimeout(() => poll(session), 100);
}

function ended(reason) {
  if (viewer)
    viewer.close();
  viewer = null;
  page.session = 0;
  page.channelOpen = false;
  page.state = 'left';
  notice('Left: ' + reason);
  if (page.wanted) {
    status('Left (' + reason + '); joining again…');
    setTimeout(join, 2000);
  } else {
    status('Not watching. Press Watch to join again.');
  }
}

function leave() {
  if (page.session)
    navigator.sendBeacon('/leave?session=' + page.session);
  ended('the page left');
}

$('watch').onclick = () => {
  page.wanted = !page.wanted;
  $('watch').textContent = page.wanted ? 'Leave' : 'Watch';
  if (page.wanted)
    join();
  else
    leave();
};

function rejoin() {
  const wanted = page.wanted;
  page.wanted = false;
  if (page.session)
    leave();
  page.wanted = wanted;
  if (wanted)
    setTimeout(join, 300);
}

$('view').onchange = () => {
  page.view = $('view').value;
  $('buttons').hidden = page.view !== 'app';
  rejoin();
};
$('sound').onchange = () => {
  page.sound = $('sound').checked;
  $('audio').muted = !page.sound;
  rejoin();
};
window.addEventListener('pagehide', () => {
  if (page.session)
    navigator.sendBeacon('/leave?session=' + page.session);
});

// ---- picture and sound --------------------------------------------------

function onTrack(e) {
  const stream = e.streams && e.streams[0] ? e.streams[0] : new MediaStream([e.track]);
  if (e.track.kind === 'video') {
    $('video').srcObject = stream;
    $('video').play().catch((err) => fail('video', err));
    watchFrames();
    return;
  }
  const audio = $('audio');
  audio.srcObject = stream;
  audio.muted = !page.sound;
  audio.play().then(() => {
    page.soundPlaying = true;
    $('banner').hidden = true;
  }).catch(() => {
    // Browsers start sound only after the person did something on the page.
    $('banner').textContent = 'Click the picture for sound';
    $('banner').hidden = !page.sound;
  });
}

document.addEventListener('pointerdown', () => {
  const audio = $('audio');
  if (audio.srcObject && audio.paused)
    audio.play().then(() => {
      page.soundPlaying = true;
      $('banner').hidden = true;
    }).catch(() => {});
}, true);

// The game may stamp its frames (the game-client stand-in does with
// --time-stamp): 24 blocks of 20 × 20 pixels at the top left, white for 1,
// the time of the frame in ms modulo 2^24, the most significant bit first,
// then a white and a black block that show the stamp is there.
const kStampBlock = 20;
const kStampBits = 24;
const stampCanvas = document.createElement('canvas');
stampCanvas.width = (kStampBits + 2) * kStampBlock;
stampCanvas.height = kStampBlock;
const stampContext = stampCanvas.getContext('2d', {willReadFrequently: true});
const delays = [];

function readStamp(video) {
  if (video.videoWidth < stampCanvas.width || video.videoHeight < kStampBlock)
    return;
  stampContext.drawImage(video, 0, 0, stampCanvas.width, kStampBlock, 0, 0, stampCanvas.width,
                         kStampBlock);
  const pixels = stampContext.getImageData(0, 0, stampCanvas.width, kStampBlock).data;
  const bit = (i) => {
    const at = ((kStampBlock >> 1) * stampCanvas.width + i * kStampBlock + (kStampBlock >> 1)) * 4;
    return pixels[at] + pixels[at + 1] + pixels[at + 2] > 3 * 128 ? 1 : 0;
  };
  if (bit(kStampBits) !== 1 || bit(kStampBits + 1) !== 0)
    return;
  let stamp = 0;
  for (let i = 0; i < kStampBits; ++i)
    stamp = stamp * 2 + bit(i);
  const delay = (Date.now() - stamp) & 0xFFFFFF;
  if (delay < 10000) {
    delays.push(delay);
    if (delays.length > 60)
      delays.shift();
    page.delaySamples++;
  }
}

let watching = false;
function watchFrames() {
  if (watching)
    return;  // one watch for every session of the page
  watching = true;
  const video = $('video');
  const onFrame = () => {
    if (!page.firstFrame && video.videoWidth > 0) {
      page.firstFrame = true;
      page.joinToFirstFrameMs = Math.round(performance.now() - page.joinStarted);
      status('Watching the game (' + (page.view === 'web' ? 'web page' : 'phone app') + ')');
      showState();
    }
    readStamp(video);
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
}

function median(values) {
  if (!values.length)
    return 0;
  const sorted = values.slice().sort((a, b) => a - b);
  return sorted[sorted.length >> 1];
}

// ---- what the game sends back -------------------------------------------

function brief(text) {
  text = String(text || '').replace(/\s+/g, ' ').trim();
  return text.length > 120 ? text.slice(0, 117) + '…' : text;
}

function onGameText(text) {
  // One or more JSON objects, each on a line of its own.
  for (const line of String(text).split('\n')) {
    if (!line.trim())
      continue;
    let msg;
    try {
      msg = JSON.parse(line);
    } catch (e) {
      notice('Game: ' + brief(line));
      continue;
    }
    if (msg.command === 'ChatMsg') {
      for (const entry of msg.data || []) {
        const said = (entry.id ? entry.id + ': ' : '') + (entry.msg || '');
        remember(page.chat, said, 50);
        const item = document.createElement('li');
        item.textContent = said;
        $('chat').appendChild(item);
        item.scrollIntoView({block: 'nearest'});
      }
    } else if (msg.command === 'KeyboardShow') {
      showKeyboard(msg.value === '1');
      notice('The game ' + (msg.value === '1' ? 'asks for' : 'puts away') + ' the keyboard');
    } else if (msg.command === 'ViewerCount') {
      notice('Viewers of the game: ' + msg.value);
    } else {
      notice('Game ' + (msg.command || '') + ': ' + brief(line));
    }
  }
}

// ---- what the person does -----------------------------------------------

function send(obj) {
  const text = typeof obj === 'string' ? obj : JSON.stringify(obj);
  if (!viewer || !viewer.send(text))
    return false;
  page.inputsSent++;
  remember(page.lastInputs, text, 20);
  return true;
}

// The picture inside the video element (shown whole, with bars on two
// sides when the shapes differ), in page pixels.
function picture() {
  const video = $('video');
  const box = video.getBoundingClientRect();
  if (!video.videoWidth || !video.videoHeight || !box.width || !box.height)
    return null;
  const scale = Math.min(box.width / video.videoWidth, box.height / video.videoHeight);
  const width = video.videoWidth * scale;
  const height = video.videoHeight * scale;
  return {box: box, scale: scale, width: width, height: height,
          left: box.left + (box.width - width) / 2, top: box.top + (box.height - height) / 2};
}

// Web page: the text form over the picture shown.
function sendMouseText(mode, move, e, gamePixels) {
  const p = picture();
  if (!p)
    return;
  const x = e.clientX - p.left;
  const y = e.clientY - p.top;
  if (x < 0 || y < 0 || x > p.width || y > p.height)
    return;
  // The wheel's point is taken in the game's own pixels.
  const px = Math.round(gamePixels ? x / p.scale : x);
  const py = Math.round(gamePixels ? y / p.scale : y);
  send(['mouse', mode, move, Math.round(p.width), Math.round(p.height), px, py].join('_'));
}

// Phone app: "actionEvent" over the whole picture area (the agent takes the
// bars off itself).
function sendAction(mode, move, e) {
  const p = picture();
  if (!p)
    return;
  send({command: 'actionEvent', actionMode: String(mode), actionMove: String(move),
        screenMode: '0', screenWidth: String(Math.round(p.box.width)),
        screenHeight: String(Math.round(p.box.height)),
        actionPointX: String(Math.round(e.clientX - p.box.left)),
        actionPointY: String(Math.round(e.clientY - p.box.top))});
}

// Button numbers of the events, and the modes of their press and release.
const kDownMode = {0: 1, 1: 6, 2: 4};
const kUpMode = {0: 3, 1: 7, 2: 5};
let held = -1;
let pendingMove = null;

function pointer(mode, e) {
  if (page.view === 'web')
    sendMouseText(mode, 0, e, false);
  else
    sendAction(mode, 0, e);
}

const video = $('video');
video.addEventListener('pointerdown', (e) => {
  $('stage').focus();
  if (!(e.button in kDownMode))
    return;
  e.preventDefault();
  video.setPointerCapture(e.pointerId);
  held = e.button;
  pointer(kDownMode[e.button], e);
});
video.addEventListener('pointerup', (e) => {
  if (!(e.button in kUpMode))
    return;
  e.preventDefault();
  held = -1;
  pointer(kUpMode[e.button], e);
});
video.addEventListener('pointermove', (e) => {
  // The phone app moves only while a finger is down; a web page also hovers.
  if (page.view === 'app' && held < 0)
    return;
  // At most one move a frame.
  if (!pendingMove)
    requestAnimationFrame(() => {
      const last = pendingMove;
      pendingMove = null;
      if (last)
        pointer(2, last);
    });
  pendingMove = e;
});
video.addEventListener('dblclick', (e) => {
  e.preventDefault();
  pointer(9, e);
});
video.addEventListener('contextmenu', (e) => e.preventDefault());
video.addEventListener('wheel', (e) => {
  e.preventDefault();
  if (!e.deltaY)
    return;
  // One notch is 120, away from the person positive.
  const delta = e.deltaY < 0 ? 120 : -120;
  if (page.view === 'web')
    sendMouseText(8, delta, e, true);
  else
    sendAction(8, delta, e);
}, {passive: false});

// Key names by the key's place on the keyboard (KeyboardEvent.code).
const kWebKeys = {
  Tab: 'tab', Escape: 'esc', ArrowUp: 'up', ArrowLeft: 'left', ArrowRight: 'right',
  ArrowDown: 'down', PrintScreen: 'printscreen', ScrollLock: 'scrolllock', Pause: 'pausebreak',
  Insert: 'insert', Delete: 'delete', Home: 'home', End: 'end', PageUp: 'pageup',
  PageDown: 'pagedown', CapsLock: 'capslock', Backspace: 'backspace', Enter: 'enter',
  NumpadEnter: 'enter', ShiftLeft: 'shift', ShiftRight: 'shift', ControlLeft: 'ctrl',
  ControlRight: 'ctrl', AltLeft: 'alt', AltRight: 'alt', Space: 'spacebar', Quote: 'apostrophe',
  Minus: 'minus', Equal: 'equals', BracketLeft: 'openbracke', Backslash: 'backslash',
  BracketRight: 'closebracke', Semicolon: 'semicolon', Backquote: 'opensinglequoto',
  Comma: 'comma', Period: 'period', Slash: 'slash',
};
const kAppKeys = {
  Tab: 'tab', Escape: 'esc', ArrowUp: 'up', ArrowLeft: 'left', ArrowRight: 'right',
  ArrowDown: 'down', PrintScreen: 'printscreen', ScrollLock: 'scrolllock', Pause: 'pausebreak',
  Insert: 'insert', Delete: 'delete', Home: 'home', End: 'end', PageUp: 'pageup',
  PageDown: 'pagedown', CapsLock: 'capslock', Backspace: 'backspace', Enter: 'enter',
  NumpadEnter: 'enter', Space: 'spacebar', Quote: '\'', Minus: '-', Equal: '=',
  BracketLeft: '[', Backslash: '\\', BracketRight: ']', Semicolon: ';', Backquote: '`',
  Comma: ',', Period: '.', Slash: '/',
};
const kModifiers = ['ShiftLeft', 'ShiftRight', 'ControlLeft', 'ControlRight', 'AltLeft',
                    'AltRight'];

function keyName(code, table) {
  if (table[code])
    return table[code];
  let m = /^Key([A-Z])$/.exec(code);
  if (m)
    return m[1].toLowerCase();
  m = /^(?:Digit|Numpad)([0-9])$/.exec(code);
  if (m)
    return m[1];
  m = /^F([0-9]{1,2})$/.exec(code);
  if (m && Number(m[1]) >= 1 && Number(m[1]) <= (table === kWebKeys ? 12 : 24))
    return 'f' + m[1];
  return '';
}

// The key text for one press or release, "" when the view has none.
function keyText(code, down, modifiers) {
  const action = down ? 'down' : 'up';
  if (page.view === 'web') {
    const name = keyName(code, kWebKeys);
    if (!name)
      return '';
    // Only Alt combines with a key in one text.
    return (modifiers.alt && name !== 'alt' ? 'alt_' : '') + name + '_' + action;
  }
  if (kModifiers.includes(code))
    return '';  // the app sends a modifier with its key
  const name = keyName(code, kAppKeys);
  if (!name)
    return '';
  // A key goes up with the modifier it went down with, so that the game
  // gets the modifier's release too.
  let prefix;
  if (down) {
    prefix = modifiers.shift ? 'shift_' : modifiers.ctrl ? 'ctrl_' : modifiers.alt ? 'alt_' : '';
    appKeyPrefix[code] = prefix;
  } else {
    prefix = appKeyPrefix[code] || '';
    delete appKeyPrefix[code];
  }
  return prefix + name + '_' + action;
}
const appKeyPrefix = {};

function sendKey(code, down, modifiers) {
  const key = keyText(code, down, modifiers || {});
  if (key)
    send({command: 'keyInput', key: key});
  return key !== '';
}

for (const type of ['keydown', 'keyup']) {
  $('stage').addEventListener(type, (e) => {
    if (sendKey(e.code, type === 'keydown', {shift: e.shiftKey, ctrl: e.ctrlKey, alt: e.altKey}))
      e.preventDefault();
  });
}

// Typed text: a chat line the game takes whole, or keys typed into the
// game's window.
function textForm(form, input, type) {
  $(form).onsubmit = (e) => {
    e.preventDefault();
    const text = $(input).value;
    if (text && send({command: 'textInput', text: text, type: String(type)}))
      $(input).value = '';
  };
}
textForm('say-form', 'say', 1);
textForm('type-form', 'type', 0);

// The on-screen keyboard: shown when the game asks for it, or by its button.
const kKeyboardRows = [
  ['Digit1', 'Digit2', 'Digit3', 'Digit4', 'Digit5', 'Digit6', 'Digit7', 'Digit8', 'Digit9',
   'Digit0', 'Backspace'],
  ['KeyQ', 'KeyW', 'KeyE', 'KeyR', 'KeyT', 'KeyY', 'KeyU', 'KeyI', 'KeyO', 'KeyP'],
  ['KeyA', 'KeyS', 'KeyD', 'KeyF', 'KeyG', 'KeyH', 'KeyJ', 'KeyK', 'KeyL', 'Enter'],
  ['KeyZ', 'KeyX', 'KeyC', 'KeyV', 'KeyB', 'KeyN', 'KeyM', 'ArrowLeft', 'ArrowUp', 'ArrowDown',
   'ArrowRight'],
  ['Escape', 'Tab', 'Space'],
];
const kKeyLabels = {Backspace: '⌫', Enter: '⏎', ArrowLeft: '←', ArrowUp: '↑', ArrowDown: '↓',
                    ArrowRight: '→', Escape: 'Esc', Tab: 'Tab', Space: 'Space'};
for (const row of kKeyboardRows) {
  const line = document.createElement('div');
  for (const code of row) {
    const key = document.createElement('button');
    key.type = 'button';
    key.textContent = kKeyLabels[code] || code.replace(/^(Key|Digit)/, '');
    key.onpointerdown = (e) => {
      e.preventDefault();
      sendKey(code, true);
    };
    key.onpointerup = () => sendKey(code, false);
    line.appendChild(key);
  }
  $('keyboard').appendChild(line);
}

function showKeyboard(shown) {
  page.keyboardShown = shown;
  $('keyboard').hidden = !shown;
}
$('keyboard-toggle').onclick = () => showKeyboard(!page.keyboardShown);

// The phone app's buttons that the game defines by number.
for (const button of document.querySelectorAll('#buttons button')) {
  const n = button.dataset.button;
  button.onpointerdown = () => send({command: 'VkeyInput', key: n + '_down'});
  button.onpointerup = () => send({command: 'VkeyInput', key: n + '_up'});
}
$('buttons').hidden = page.view !== 'app';

// A web page tells the agent whether it shows the room (its sound plays
// only then).
// Sent once the channel is open and the picture's size is known, and again
// when either changes.
function showState() {
  const p = picture();
  if (page.view !== 'web' || !page.channelOpen || !p)
    return;
  send({command: 'webShowState', roomID: page.room,
        state: document.visibilityState === 'hidden' ? 'Sleep' : 'Main',
        screenWidth: String(Math.round(p.width)), screenHeight: String(Math.round(p.height))});
}
document.addEventListener('visibilitychange', showState);
let resizing = 0;
window.addEventListener('resize', () => {
  clearTimeout(resizing);
  resizing = setTimeout(showState, 300);
});

// ---- figures ------------------------------------------------------------

let lastFrames = 0;
let lastTime = performance.now();

async function report() {
  let stats = {};
  if (viewer) {
    try {
      stats = await viewer.stats();
    } catch (e) {
      fail('stats', e);
    }
  }
  const now = performance.now();
  const frames = stats.framesDecoded || 0;
  page.fps = frames >= lastFrames && now > lastTime ? 1000 * (frames - lastFrames) / (now - lastTime)
                                                    : 0;
  lastFrames = frames;
  lastTime = now;
  page.framesDecoded = frames;
  page.videoCodec = stats.videoCodec || '';
  page.audioCodec = stats.audioCodec || '';
  page.audioBytes = stats.audioBytes || 0;
  page.delayMs = median(delays);
  const video = $('video');
  const figures = page.framesDecoded
      ? page.fps.toFixed(0) + ' fps · ' + video.videoWidth + '×' + video.videoHeight +
            (page.delaySamples ? ' · ' + page.delayMs + ' ms' : '')
      : '';
  $('figures').textContent = figures;
  await post('/report', Object.assign({}, stats, page, {
    videoWidth: video.videoWidth,
    videoHeight: video.videoHeight,
    audioPlaying: !$('audio').paused,
  }));
  setTimeout(report, 1000);
}

join();
report();
