'use strict';

// Signaling texts use the agent's own forms: {"type","sdp"} for descriptions
// and {"candidate","id","label"} for candidates. Query parameters:
//   channel=<label>   the label of the viewer's own data channel ("viewer")
//   hello=<text>      what the viewer sends on it once open ("hello from page")

const params = new URLSearchParams(location.search);
const ownLabel = params.get('channel') || 'viewer';
const helloText = params.get('hello') || 'hello from page';

const state = {
  connectionState: 'none',
  videoWidth: 0,
  videoHeight: 0,
  framesDecoded: 0,
  // What the viewer gets: frames shown, freezes, losses and their repair,
  // the jitter buffer's delay.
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

let pc = null;
let ownChannel = null;
const pendingCandidates = [];

function post(path, obj) {
  return fetch(path, {method: 'POST', body: JSON.stringify(obj)}).catch(() => {});
}

function fail(where, e) {
  state.errors.push(where + ': ' + (e && e.message ? e.message : String(e)));
}

function watchChannel(channel) {
  channel.onmessage = (ev) => {
    const text = typeof ev.data === 'string' ? ev.data : '[binary ' + ev.data.byteLength + ']';
    state.messages.push({label: channel.label, text: text});
  };
}

function makePeerConnection() {
  pc = new RTCPeerConnection({iceServers: []});
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate)
      post('/signal', {candidate: e.candidate.candidate, id: e.candidate.sdpMid,
                       label: e.candidate.sdpMLineIndex});
  };
  pc.onconnectionstatechange = () => {
    state.connectionState = pc.connectionState;
    if (pc.connectionState === 'connected' && !ownChannel) {
      ownChannel = pc.createDataChannel(ownLabel);
      watchChannel(ownChannel);
      ownChannel.onopen = () => {
        state.ownChannelOpen = true;
        ownChannel.send(helloText);
      };
    }
  };
  pc.ontrack = (e) => {
    const element = document.getElementById(e.track.kind === 'video' ? 'video' : 'audio');
    element.srcObject = e.streams && e.streams[0] ? e.streams[0] : new MediaStream([e.track]);
    element.play().catch((err) => fail('play', err));
  };
  pc.ondatachannel = (e) => {
    state.channels.push(e.channel.label);
    watchChannel(e.channel);
  };
}

async function onSignal(text) {
  state.signalsReceived++;
  let msg;
  try {
    msg = JSON.parse(text);
  } catch (e) {
    return fail('parse', e);
  }
  try {
    if (msg.type === 'offer') {
      makePeerConnection();
      await pc.setRemoteDescription({type: 'offer', sdp: msg.sdp});
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      await post('/signal', {type: 'answer', sdp: pc.localDescription.sdp});
      state.answered = true;
      while (pendingCandidates.length)
        await pc.addIceCandidate(pendingCandidates.shift());
    } else if (msg.type === 'send' && ownChannel) {
      ownChannel.send(msg.text);
    } else if (msg.candidate !== undefined) {
      const c = {candidate: msg.candidate, sdpMid: msg.id, sdpMLineIndex: Number(msg.label)};
      if (pc && pc.remoteDescription)
        await pc.addIceCandidate(c);
      else
        pendingCandidates.push(c);
    }
  } catch (e) {
    fail('signal', e);
  }
}

async function poll() {
  try {
    const r = await fetch('/poll');
    const texts = await r.json();
    for (const t of texts)
      await onSignal(t);
  } catch (e) {
    fail('poll', e);
  }
  setTimeout(poll, 50);
}

async function report() {
  if (pc) {
    try {
      const stats = await pc.getStats();
      const codecs = {};
      stats.forEach((s) => {
        if (s.type === 'codec')
          codecs[s.id] = s.mimeType;
      });
      stats.forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') {
          state.framesDecoded = s.framesDecoded || 0;
          state.videoCodec = codecs[s.codecId] || '';
          state.framesPerSecond = s.framesPerSecond || 0;
          state.freezeCount = s.freezeCount || 0;
          state.totalFreezesDuration = s.totalFreezesDuration || 0;
          state.packetsLost = s.packetsLost || 0;
          state.nackCount = s.nackCount || 0;
          state.retransmittedPacketsReceived = s.retransmittedPacketsReceived || 0;
          if (s.jitterBufferEmittedCount)
            state.jitterBufferDelayMs = 1000 * s.jitterBufferDelay / s.jitterBufferEmittedCount;
        }
        if (s.type === 'inbound-rtp' && s.kind === 'audio')
          state.audioBytes = s.bytesReceived || 0;
      });
    } catch (e) {
      fail('stats', e);
    }
  }
  const video = document.getElementById('video');
  state.videoWidth = video.videoWidth;
  state.videoHeight = video.videoHeight;
  await post('/report', state);
  setTimeout(report, 250);
}

poll();
report();
