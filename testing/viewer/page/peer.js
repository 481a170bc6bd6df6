'use strict';

// The viewer's end of one streaming session with the agent, shared by the
// pages: the peer connection the agent's offer makes, the answer, the
// candidates both ways, the viewer's own data channel (the agent sends on
// the channel the viewer announces) and the inbound statistics.
// Session texts use the agent's own forms: {"type","sdp"} for descriptions
// and {"candidate","id","label"} for candidates.
//   hooks.signal(obj)        a text for the agent (answer or candidate)
//   hooks.track(event)       a media track arrived
//   hooks.channel(channel)   a data channel the agent announced
//   hooks.open(channel)      the viewer's own channel is open
//   hooks.message(label, text)
//   hooks.state(state)       the connection state
//   hooks.error(where, e)
class ViewerConnection {
  constructor(hooks, ownLabel) {
    this.hooks = hooks;
    this.ownLabel = ownLabel || 'viewer';
    this.pc = null;
    this.own = null;
    this.pending = [];
  }

  fail(where, e) {
    if (this.hooks.error)
      this.hooks.error(where, e);
  }

  watch(channel) {
    channel.onmessage = (ev) => {
      const text = typeof ev.data === 'string' ? ev.data : '[binary ' + ev.data.byteLength + ']';
      if (this.hooks.message)
        this.hooks.message(channel.label, text);
    };
  }

  make() {
    const pc = new RTCPeerConnection({iceServers: []});
    this.pc = pc;
    pc.onicecandidate = (e) => {
      if (e.candidate && e.candidate.candidate)
        this.hooks.signal({candidate: e.candidate.candidate, id: e.candidate.sdpMid,
                           label: e.candidate.sdpMLineIndex});
    };
    pc.onconnectionstatechange = () => {
      if (this.hooks.state)
        this.hooks.state(pc.connectionState);
      if (pc.connectionState === 'connected' && !this.own) {
        this.own = pc.createDataChannel(this.ownLabel);
        this.watch(this.own);
        this.own.onopen = () => {
          if (this.hooks.open)
            this.hooks.open(this.own);
        };
      }
    };
    pc.ontrack = (e) => {
      if (this.hooks.track)
        this.hooks.track(e);
    };
    pc.ondatachannel = (e) => {
      this.watch(e.channel);
      if (this.hooks.channel)
        this.hooks.channel(e.channel);
    };
  }

  // One session text of the agent's.
  async handle(text) {
    let msg;
    try {
      msg = typeof text === 'string' ? JSON.parse(text) : text;
    } catch (e) {
      return this.fail('parse', e);
    }
    try {
      if (msg.type === 'offer') {
        this.close();
        this.make();
        await this.pc.setRemoteDescription({type: 'offer', sdp: msg.sdp});
        const answer = await this.pc.createAnswer();
        await this.pc.setLocalDescription(answer);
        this.hooks.signal({type: 'answer', sdp: this.pc.localDescription.sdp});
        while (this.pending.length)
          await this.pc.addIceCandidate(this.pending.shift());
        return 'answered';
      }
      if (msg.candidate !== undefined) {
        const c = {candidate: msg.candidate, sdpMid: msg.id, sdpMLineIndex: Number(msg.label)};
        if (this.pc && this.pc.remoteDescription)
          await this.pc.addIceCandidate(c);
        else
          this.pending.push(c);
      }
    } catch (e) {
      this.fail('signal', e);
    }
    return '';
  }

  // Sends on the viewer's own channel; false while it is not open.
  send(text) {
    if (!this.own || this.own.readyState !== 'open')
      return false;
    this.own.send(text);
    return true;
  }

  close() {
    if (this.pc)
      this.pc.close();
    this.pc = null;
    this.own = null;
  }

  // What the viewer gets: frames decoded and shown, freezes, losses and
  // their repair, the jitter buffer's delay, the codecs, audio bytes.
  async stats() {
    const out = {framesDecoded: 0, framesPerSecond: 0, freezeCount: 0, totalFreezesDuration: 0,
                 packetsLost: 0, nackCount: 0, retransmittedPacketsReceived: 0,
                 jitterBufferDelayMs: 0, audioBytes: 0, videoCodec: '', audioCodec: ''};
    if (!this.pc)
      return out;
    const stats = await this.pc.getStats();
    const codecs = {};
    stats.forEach((s) => {
      if (s.type === 'codec')
        codecs[s.id] = s.mimeType;
    });
    stats.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        out.framesDecoded = s.framesDecoded || 0;
        out.videoCodec = codecs[s.codecId] || '';
        out.framesPerSecond = s.framesPerSecond || 0;
        out.freezeCount = s.freezeCount || 0;
        out.totalFreezesDuration = s.totalFreezesDuration || 0;
        out.packetsLost = s.packetsLost || 0;
        out.nackCount = s.nackCount || 0;
        out.retransmittedPacketsReceived = s.retransmittedPacketsReceived || 0;
        if (s.jitterBufferEmittedCount)
          out.jitterBufferDelayMs = 1000 * s.jitterBufferDelay / s.jitterBufferEmittedCount;
      }
      if (s.type === 'inbound-rtp' && s.kind === 'audio') {
        out.audioBytes = s.bytesReceived || 0;
        out.audioCodec = codecs[s.codecId] || '';
      }
    });
    return out;
  }
}
