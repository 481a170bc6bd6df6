#include "common/src/encoder/fakes/fake_mfx.h"

#include <libyuv/convert.h>

#include <cstring>
#include <memory>

#include "common/src/encoder/fakes/fake_h264_source.h"

struct _mfxSession {
  bool joined = false;
  mfxHDL display = nullptr;
  mfxFrameAllocator* allocator = nullptr;
  bool encoder = false;
  mfxVideoParam params{};
  vesk::fake::FakeH264Source source;
  bool first = true;
  // NAL HRD conformance, on unless the coding-option buffer turns it off.
  bool hrd = true;
  int token = 0;
};

namespace vesk::fake {

MfxState& GetMfxState() {
  static MfxState* const state = new MfxState();
  return *state;
}

void ResetMfxState() {
  GetMfxState() = MfxState();
}

namespace {

mfxStatus Pop(std::deque<mfxStatus>& queue) {
  if (queue.empty())
    return MFX_ERR_NONE;
  const mfxStatus status = queue.front();
  queue.pop_front();
  return status;
}

// The coding-option buffer's HRD conformance among `par`'s buffers: its
// tri-state value, or MFX_CODINGOPTION_UNKNOWN when the buffer is not there.
mfxU16 HrdOption(const mfxVideoParam& par) {
  for (mfxU16 i = 0; i < par.NumExtParam; ++i) {
    const mfxExtBuffer* buffer = par.ExtParam[i];
    if (buffer && buffer->BufferId == MFX_EXTBUFF_CODING_OPTION &&
        buffer->BufferSz >= sizeof(mfxExtCodingOption))
      return reinterpret_cast<const mfxExtCodingOption*>(buffer)->NalHrdConformance;
  }
  return MFX_CODINGOPTION_UNKNOWN;
}

mfxU16 OutputKb(const _mfxSession* s) {
  const MfxState& state = GetMfxState();
  if (state.buffer_size_kb)
    return state.buffer_size_kb;
  const uint32_t bytes = uint32_t{s->params.mfx.FrameInfo.Width} * s->params.mfx.FrameInfo.Height;
  return static_cast<mfxU16>(bytes / 1000 + 64);
}

}  // namespace

}  // namespace vesk::fake

using vesk::fake::GetMfxState;
using vesk::fake::MfxState;

extern "C" {

mfxStatus MFXInit(mfxIMPL impl, mfxVersion* ver, mfxSession* session) {
  MfxState& state = GetMfxState();
  state.impl_asked = impl;
  if (ver)
    state.version_asked = *ver;
  const mfxStatus status = vesk::fake::Pop(state.init_results);
  if (status != MFX_ERR_NONE)
    return status;
  *session = new _mfxSession();
  ++state.sessions_made;
  return MFX_ERR_NONE;
}

mfxStatus MFXInitEx(mfxInitParam par, mfxSession* session) {
  return MFXInit(par.Implementation, &par.Version, session);
}

mfxStatus MFXClose(mfxSession session) {
  if (!session)
    return MFX_ERR_INVALID_HANDLE;
  delete session;
  ++GetMfxState().sessions_closed;
  return MFX_ERR_NONE;
}

mfxStatus MFXQueryIMPL(mfxSession, mfxIMPL* impl) {
  if (impl)
    *impl = MFX_IMPL_HARDWARE;
  return MFX_ERR_NONE;
}
mfxStatus MFXQueryVersion(mfxSession, mfxVersion* version) {
  if (version)
    version->Version = 0;
  return MFX_ERR_UNSUPPORTED;
}

mfxStatus MFXJoinSession(mfxSession session, mfxSession child) {
  if (!session || !child)
    return MFX_ERR_INVALID_HANDLE;
  MfxState& state = GetMfxState();
  if (state.join_result != MFX_ERR_NONE)
    return state.join_result;
  child->joined = true;
  ++state.joins;
  return MFX_ERR_NONE;
}

mfxStatus MFXDisjoinSession(mfxSession session) {
  if (!session || !session->joined)
    return MFX_ERR_UNDEFINED_BEHAVIOR;
  session->joined = false;
  ++GetMfxState().disjoins;
  return MFX_ERR_NONE;
}

mfxStatus MFXCloneSession(mfxSession, mfxSession*) {
  return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFXSetPriority(mfxSession, mfxPriority) {
  return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFXGetPriority(mfxSession, mfxPriority*) {
  return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFXDoWork(mfxSession) {
  return MFX_ERR_UNSUPPORTED;
}

mfxStatus MFXVideoCORE_SetBufferAllocator(mfxSession, mfxBufferAllocator*) {
  return MFX_ERR_UNSUPPORTED;
}

mfxStatus MFXVideoCORE_SetFrameAllocator(mfxSession session, mfxFrameAllocator* allocator) {
  if (!session)
    return MFX_ERR_INVALID_HANDLE;
  if (GetMfxState().set_allocator_result != MFX_ERR_NONE)
    return GetMfxState().set_allocator_result;
  session->allocator = allocator;
  return MFX_ERR_NONE;
}

mfxStatus MFXVideoCORE_SetHandle(mfxSession session, mfxHandleType type, mfxHDL handle) {
  if (!session)
    return MFX_ERR_INVALID_HANDLE;
  MfxState& state = GetMfxState();
  state.handle_type = type;
  state.handle_given = handle;
  if (state.set_handle_result == MFX_ERR_NONE && type == MFX_HANDLE_VA_DISPLAY)
    session->display = handle;
  return state.set_handle_result;
}

mfxStatus MFXVideoCORE_GetHandle(mfxSession, mfxHandleType, mfxHDL*) {
  return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFXVideoCORE_QueryPlatform(mfxSession, mfxPlatform*) {
  return MFX_ERR_UNSUPPORTED;
}

mfxStatus MFXVideoCORE_SyncOperation(mfxSession session, mfxSyncPoint sync, mfxU32 wait) {
  if (!session || !sync)
    return MFX_ERR_NULL_PTR;
  GetMfxState().sync_waits.push_back(wait);
  return GetMfxState().sync_result;
}

mfxStatus MFXVideoENCODE_Query(mfxSession, mfxVideoParam*, mfxVideoParam*) {
  return MFX_ERR_UNSUPPORTED;
}

mfxStatus MFXVideoENCODE_QueryIOSurf(mfxSession session,
                                     mfxVideoParam* par,
                                     mfxFrameAllocRequest* request) {
  if (!session || !par || !request)
    return MFX_ERR_NULL_PTR;
  std::memset(request, 0, sizeof(*request));
  request->Info = par->mfx.FrameInfo;
  request->Type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_SYSTEM_MEMORY;
  request->NumFrameMin = 1;
  request->NumFrameSuggested = GetMfxState().frames_suggested;
  return MFX_ERR_NONE;
}

mfxStatus MFXVideoENCODE_Init(mfxSession session, mfxVideoParam* par) {
  if (!session || !par)
    return MFX_ERR_NULL_PTR;
  MfxState& state = GetMfxState();
  state.inits.push_back(*par);
  std::vector<std::vector<uint8_t>> buffers;
  for (mfxU16 i = 0; i < par->NumExtParam; ++i) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(par->ExtParam[i]);
    buffers.emplace_back(bytes, bytes + par->ExtParam[i]->BufferSz);
  }
  state.init_ext_buffers.push_back(std::move(buffers));
  const mfxStatus status = vesk::fake::Pop(state.encoder_init_results);
  if (status < MFX_ERR_NONE)
    return status;
  // What this platform's runtime needs of a system-memory encoder.
  if (!session->allocator || !session->display)
    return MFX_ERR_NOT_INITIALIZED;
  const mfxFrameInfo& info = par->mfx.FrameInfo;
  if (par->IOPattern != MFX_IOPATTERN_IN_SYSTEM_MEMORY || info.FourCC != MFX_FOURCC_NV12 ||
      info.Width % 16 || info.Height % 16 || info.CropW > info.Width || info.CropH > info.Height ||
      !info.FrameRateExtN || !info.FrameRateExtD || !par->mfx.TargetKbps)
    return MFX_ERR_INVALID_VIDEO_PARAM;
  if (info.CropW % 2 || info.CropH % 2)
    return MFX_ERR_INVALID_VIDEO_PARAM;  // 4:2:0 has no odd picture sizes
  session->encoder = true;
  session->hrd = vesk::fake::HrdOption(*par) != MFX_CODINGOPTION_OFF;
  session->params = *par;
  session->params.ExtParam = nullptr;
  session->params.NumExtParam = 0;
  session->first = true;
  return status;
}

mfxStatus MFXVideoENCODE_Reset(mfxSession session, mfxVideoParam* par) {
  if (!session || !par || !session->encoder)
    return MFX_ERR_NOT_INITIALIZED;
  MfxState& state = GetMfxState();
  state.resets.push_back(*par);
  const mfxStatus status = vesk::fake::Pop(state.reset_results);
  if (status < MFX_ERR_NONE)
    return status;
  if (const mfxU16 hrd = vesk::fake::HrdOption(*par); hrd != MFX_CODINGOPTION_UNKNOWN)
    session->hrd = hrd != MFX_CODINGOPTION_OFF;
  const mfxInfoMFX& now = session->params.mfx;
  const bool rate_changed = now.TargetKbps != par->mfx.TargetKbps ||
                            now.MaxKbps != par->mfx.MaxKbps ||
                            now.BRCParamMultiplier != par->mfx.BRCParamMultiplier ||
                            now.FrameInfo.FrameRateExtN != par->mfx.FrameInfo.FrameRateExtN ||
                            now.FrameInfo.FrameRateExtD != par->mfx.FrameInfo.FrameRateExtD;
  // As the runtime does: with HRD conformance on, a new rate starts a new
  // sequence, so the next frame is a key frame.
  if (rate_changed && session->hrd) {
    session->first = true;
    ++state.resets_with_key_frame;
  }
  session->params.mfx.TargetKbps = par->mfx.TargetKbps;
  session->params.mfx.MaxKbps = par->mfx.MaxKbps;
  session->params.mfx.BRCParamMultiplier = par->mfx.BRCParamMultiplier;
  session->params.mfx.FrameInfo.FrameRateExtN = par->mfx.FrameInfo.FrameRateExtN;
  session->params.mfx.FrameInfo.FrameRateExtD = par->mfx.FrameInfo.FrameRateExtD;
  return status;
}

mfxStatus MFXVideoENCODE_Close(mfxSession session) {
  if (!session || !session->encoder)
    return MFX_ERR_NOT_INITIALIZED;
  session->encoder = false;
  ++GetMfxState().encoder_closes;
  return MFX_ERR_NONE;
}

mfxStatus MFXVideoENCODE_GetVideoParam(mfxSession session, mfxVideoParam* par) {
  if (!session || !par || !session->encoder)
    return MFX_ERR_NOT_INITIALIZED;
  mfxExtBuffer** ext = par->ExtParam;
  const mfxU16 count = par->NumExtParam;
  *par = session->params;
  par->ExtParam = ext;
  par->NumExtParam = count;
  par->mfx.BufferSizeInKB = vesk::fake::OutputKb(session);
  par->mfx.BRCParamMultiplier = GetMfxState().brc_multiplier
                                    ? GetMfxState().brc_multiplier
                                    : session->params.mfx.BRCParamMultiplier;
  return MFX_ERR_NONE;
}

mfxStatus MFXVideoENCODE_GetEncodeStat(mfxSession, mfxEncodeStat*) {
  return MFX_ERR_UNSUPPORTED;
}

mfxStatus MFXVideoENCODE_EncodeFrameAsync(mfxSession session,
                                          mfxEncodeCtrl* ctrl,
                                          mfxFrameSurface1* surface,
                                          mfxBitstream* bs,
                                          mfxSyncPoint* syncp) {
  if (!session || !session->encoder)
    return MFX_ERR_NOT_INITIALIZED;
  if (!bs || !syncp)
    return MFX_ERR_NULL_PTR;
  MfxState& state = GetMfxState();
  const mfxStatus scripted = vesk::fake::Pop(state.encode_results);
  if (scripted == MFX_ERR_NOT_ENOUGH_BUFFER) {
    if (!state.partial.empty() && bs->MaxLength >= bs->DataOffset + state.partial.size()) {
      std::memcpy(bs->Data + bs->DataOffset, state.partial.data(), state.partial.size());
      bs->DataLength = static_cast<mfxU32>(state.partial.size());
    }
    if (state.grown_kb)
      state.buffer_size_kb = state.grown_kb;
    return scripted;
  }
  if (scripted != MFX_ERR_NONE)
    return scripted;
  if (!surface)
    return MFX_ERR_MORE_DATA;  // draining: nothing held back
  if (!surface->Data.Y || !surface->Data.UV || surface->Data.Pitch < surface->Info.CropW ||
      surface->Info.Width != session->params.mfx.FrameInfo.Width)
    return MFX_ERR_UNDEFINED_BEHAVIOR;
  const bool asked = ctrl && (ctrl->FrameType & MFX_FRAMETYPE_IDR);
  state.requested_types.push_back(ctrl ? ctrl->FrameType : 0);
  const bool key = session->first || (asked && !state.ignore_idr_requests);
  session->first = false;
  std::vector<uint8_t> bytes;
  if (!state.scripted_output.empty()) {
    bytes = state.scripted_output.front();
    state.scripted_output.pop_front();
    if (bytes.empty())
      return MFX_ERR_MORE_DATA;
  } else {
    const int w = surface->Info.CropW ? surface->Info.CropW : surface->Info.Width;
    const int h = surface->Info.CropH ? surface->Info.CropH : surface->Info.Height;
    const int cs = (w + 1) / 2;
    std::vector<uint8_t> i420(size_t(w) * h + 2 * size_t(cs) * ((h + 1) / 2));
    uint8_t* y = i420.data();
    uint8_t* u = y + w * h;
    uint8_t* v = u + cs * ((h + 1) / 2);
    libyuv::NV12ToI420(surface->Data.Y, surface->Data.Pitch, surface->Data.UV, surface->Data.Pitch,
                       y, w, u, cs, v, cs, w, h);
    bytes = session->source.Encode(i420.data(), w, h, key);
  }
  if (bs->DataOffset + bs->DataLength + bytes.size() > bs->MaxLength)
    return MFX_ERR_NOT_ENOUGH_BUFFER;
  std::memcpy(bs->Data + bs->DataOffset + bs->DataLength, bytes.data(), bytes.size());
  bs->DataLength += static_cast<mfxU32>(bytes.size());
  bs->FrameType = key ? (MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR)
                      : (MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF);
  state.output_types.push_back(bs->FrameType);
  if (state.keep_surfaces_locked)
    surface->Data.Locked = 1;
  *syncp = reinterpret_cast<mfxSyncPoint>(&session->token);
  return MFX_ERR_NONE;
}

}  // extern "C"
