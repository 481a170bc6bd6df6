'use strict';

// The test page: the session through the loopback relay (/poll, /signal),
// its results posted to /report. Query parameters:
//   channel=<label>   the label of the viewer's own data channel ("viewer")
//   hello=<text>      what the viewer sends on it once open ("hello from page")

const params = new URLSearchParams(location.search);
const helloText = params.get('hello') || 'hello from page';

const state = {
  connectionState: 'none',
  videoWidth: 0,
  videoHeight: 0,
  framesDecoded: 0,
  framesPerSecond: 0,
  freezeCount: 0,
  totalFreezesDuration: 0,
  packetsLost: 0,
  nackCount: 0,
  retransmittedPacketsReceived: 0,
  jitterBufferDelayMs: 0,
  audioBytes: 0,
  videoCodec: '',
  channels: [],
  ownChannelOpen: false,
  messages: [],
  errors: [],
  signalsReceived: 0,
  answered: false,
};

function post(path, obj) {
  return fetch(path, {method: 'POST', body: JSON.stringify(obj)}).catch(() => {});
}

// Texts for the agent leave in order.
let signals = Promise.resolve();
const viewer = new ViewerConnection({
  signal: (obj) => {
    signals = signals.then(() => post('/signal', obj));
  },
  state: (s) => {
    state.connectionState = s;
  },
  open: (channel) => {
    state.ownChannelOpen = true;
    channel.send(helloText);
  },
  channel: (channel) => state.channels.push(channel.label),
  message: (label, text) => state.messages.push({label: label, text: text}),
  track: (e) => {
    const element = document.getElementById(e.track.kind === 'video' ? 'video' : 'audio');
    element.srcObject = e.streams && e.streams[0] ? e.streams[0] : new MediaStream([e.track]);
    element.play().catch((err) => state.errors.push('play: ' + err.message));
  },
  error: (where, e) => state.errors.push(where + ': ' + (e && e.message ? e.message : String(e))),
}, params.get('channel') || 'viewer');

async function onSignal(text) {
  state.signalsReceived++;
  let msg;
  try {
    msg = JSON.parse(text);
  } catch (e) {
    state.errors.push('parse: ' + e.message);
    return;
  }
  // The test's own word: a text for the viewer's channel.
  if (msg.type === 'send') {
    viewer.send(msg.text);
    return;
  }
  if (await viewer.handle(msg) === 'answered')
    state.answered = true;
}

async function poll() {
  try {
    const r = await fetch('/poll');
    const texts = await r.json();
    for (const t of texts)
      await onSignal(t);
  } catch (e) {
    state.errors.push('poll: ' + e.message);
  }
  setTimeout(poll, 50);
}

async function report() {
  try {
    Object.assign(state, await viewer.stats());
  } catch (e) {
    state.errors.push('stats: ' + e.message);
  }
  const video = document.getElementById('video');
  state.videoWidth = video.videoWidth;
  state.videoHeight = video.videoHeight;
  await post('/report', state);
  setTimeout(report, 250);
}

poll();
report();
