#include "common/src/encoder/fakes/fake_nvenc.h"

#include <libyuv/convert.h>

#include <cstring>
#include <memory>

#include "common/src/encoder/fakes/fake_h264_source.h"
#include "platform/base/mutex.h"

namespace vesk::fake {

namespace {

// The fake runtime's calls, one at a time (none calls another). The state it
// records is read by the tests between calls, without the lock.
platform::Mutex g_mutex;

struct Session {
  NV_ENC_INITIALIZE_PARAMS params{};
  NV_ENC_CONFIG config{};
  std::vector<uint8_t> input;
  uint32_t input_width = 0;
  uint32_t input_height = 0;
  uint32_t pitch = 0;
  NV_ENC_BUFFER_FORMAT format = NV_ENC_BUFFER_FORMAT_UNDEFINED;
  std::vector<uint8_t> bitstream;
  bool locked = false;
  bool key_next = true;
  FakeH264Source source;
  std::string last_error;
  // Made by an open that failed: it takes a place until it is destroyed,
  // as the driver's does, and answers nothing else.
  bool failed_open = false;
};

int g_input_tag;
int g_output_tag;

NVENCSTATUS Next(const char* function) {
  auto& queue = GetNvencState().failures[function];
  if (queue.empty())
    return NV_ENC_SUCCESS;
  const NVENCSTATUS status = queue.front();
  queue.pop_front();
  return status;
}

// The session behind a handle; null for a session whose open failed, which
// takes nothing but its destruction.
Session* AsSession(void* encoder) {
  auto* session = static_cast<Session*>(encoder);
  return session && !session->failed_open ? session : nullptr;
}

uint32_t Bpp(NV_ENC_BUFFER_FORMAT format) {
  return format == NV_ENC_BUFFER_FORMAT_NV12 ? 1 : 4;
}

NVENCSTATUS NVENCAPI OpenSessionEx(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* params, void** encoder) {
  platform::MutexLock lock(&g_mutex);
  if (!params || !encoder || params->version != NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER ||
      params->deviceType != NV_ENC_DEVICE_TYPE_CUDA || !params->device ||
      params->apiVersion != NVENCAPI_VERSION)
    return NV_ENC_ERR_INVALID_PARAM;
  NvencState& state = GetNvencState();
  NVENCSTATUS status = Next("nvEncOpenEncodeSessionEx");
  // Consumer GPUs allow a few sessions at once; the driver refuses the next
  // one as out of memory.
  if (status == NV_ENC_SUCCESS && state.session_limit > 0 &&
      state.sessions_opened - state.sessions_destroyed >= state.session_limit)
    status = NV_ENC_ERR_OUT_OF_MEMORY;
  // Also a failed open hands out a session that the client must destroy.
  auto* session = new Session();
  session->failed_open = status != NV_ENC_SUCCESS;
  *encoder = session;
  ++state.sessions_opened;
  return status;
}

NVENCSTATUS NVENCAPI GetPresetConfig(void* encoder,
                                     GUID,
                                     GUID preset,
                                     NV_ENC_PRESET_CONFIG* config) {
  platform::MutexLock lock(&g_mutex);
  if (!AsSession(encoder) || !config || config->version != NV_ENC_PRESET_CONFIG_VER)
    return NV_ENC_ERR_INVALID_PARAM;
  if (const NVENCSTATUS status = Next("nvEncGetEncodePresetConfig"))
    return status;
  GetNvencState().preset_asked = preset;
  std::memset(&config->presetCfg, 0, sizeof(config->presetCfg));
  config->presetCfg.version = NV_ENC_CONFIG_VER;
  config->presetCfg.gopLength = 30;
  config->presetCfg.frameIntervalP = 3;  // the preset's own choice: B-frames
  config->presetCfg.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CONSTQP;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI Initialize(void* encoder, NV_ENC_INITIALIZE_PARAMS* params) {
  platform::MutexLock lock(&g_mutex);
  // As the header documents: the buffer format is set for Direct3D 12 only.
  if (!AsSession(encoder) || !params || params->version != NV_ENC_INITIALIZE_PARAMS_VER ||
      !params->encodeConfig || params->encodeConfig->version != NV_ENC_CONFIG_VER ||
      params->bufferFormat != NV_ENC_BUFFER_FORMAT_UNDEFINED || params->enableEncodeAsync ||
      params->encodeWidth > params->maxEncodeWidth ||
      params->encodeHeight > params->maxEncodeHeight || params->encodeWidth % 2 ||
      params->encodeHeight % 2)
    return NV_ENC_ERR_INVALID_PARAM;  // 4:2:0 has no odd picture sizes
  if (const NVENCSTATUS status = Next("nvEncInitializeEncoder"))
    return status;
  Session* s = AsSession(encoder);
  s->params = *params;
  s->config = *params->encodeConfig;
  s->params.encodeConfig = &s->config;
  GetNvencState().inits.push_back(*params);
  GetNvencState().init_configs.push_back(*params->encodeConfig);
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI CreateInput(void* encoder, NV_ENC_CREATE_INPUT_BUFFER* buffer) {
  platform::MutexLock lock(&g_mutex);
  if (!AsSession(encoder) || !buffer || buffer->version != NV_ENC_CREATE_INPUT_BUFFER_VER)
    return NV_ENC_ERR_INVALID_PARAM;
  if (const NVENCSTATUS status = Next("nvEncCreateInputBuffer"))
    return status;
  Session* s = AsSession(encoder);
  s->format = buffer->bufferFmt;
  s->input_width = buffer->width;
  s->input_height = buffer->height;
  s->pitch = ((buffer->width * Bpp(s->format)) + 255) & ~255u;  // a driver-like pitch
  s->input.assign(
      size_t{s->pitch} * buffer->height * (s->format == NV_ENC_BUFFER_FORMAT_NV12 ? 2 : 1), 0);
  buffer->inputBuffer = &g_input_tag;
  GetNvencState().input_width = buffer->width;
  GetNvencState().input_height = buffer->height;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI DestroyInput(void* encoder, NV_ENC_INPUT_PTR) {
  return encoder ? NV_ENC_SUCCESS : NV_ENC_ERR_INVALID_PTR;
}

NVENCSTATUS NVENCAPI CreateBitstream(void* encoder, NV_ENC_CREATE_BITSTREAM_BUFFER* buffer) {
  platform::MutexLock lock(&g_mutex);
  if (!AsSession(encoder) || !buffer || buffer->version != NV_ENC_CREATE_BITSTREAM_BUFFER_VER)
    return NV_ENC_ERR_INVALID_PARAM;
  buffer->bitstreamBuffer = &g_output_tag;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI DestroyBitstream(void* encoder, NV_ENC_OUTPUT_PTR) {
  return encoder ? NV_ENC_SUCCESS : NV_ENC_ERR_INVALID_PTR;
}

NVENCSTATUS NVENCAPI LockInput(void* encoder, NV_ENC_LOCK_INPUT_BUFFER* lock_params) {
  platform::MutexLock lock(&g_mutex);
  if (!AsSession(encoder) || !lock_params || lock_params->version != NV_ENC_LOCK_INPUT_BUFFER_VER ||
      lock_params->inputBuffer != &g_input_tag)
    return NV_ENC_ERR_INVALID_PARAM;
  if (const NVENCSTATUS status = Next("nvEncLockInputBuffer"))
    return status;
  Session* s = AsSession(encoder);
  if (s->locked)
    return NV_ENC_ERR_LOCK_BUSY;
  s->locked = true;
  lock_params->bufferDataPtr = GetNvencState().lock_without_memory ? nullptr : s->input.data();
  lock_params->pitch = GetNvencState().lock_without_memory ? 0 : s->pitch;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI UnlockInput(void* encoder, NV_ENC_INPUT_PTR) {
  platform::MutexLock lock(&g_mutex);
  Session* s = AsSession(encoder);
  if (!s || !s->locked)
    return NV_ENC_ERR_INVALID_CALL;
  s->locked = false;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI EncodePicture(void* encoder, NV_ENC_PIC_PARAMS* pic) {
  platform::MutexLock lock(&g_mutex);
  Session* s = AsSession(encoder);
  if (!s || !pic || pic->version != NV_ENC_PIC_PARAMS_VER)
    return NV_ENC_ERR_INVALID_PARAM;
  if (pic->encodePicFlags & NV_ENC_PIC_FLAG_EOS)
    return NV_ENC_SUCCESS;
  if (s->locked)
    return NV_ENC_ERR_LOCK_BUSY;
  if (pic->inputBuffer != &g_input_tag || pic->outputBitstream != &g_output_tag ||
      pic->bufferFmt != s->format || pic->pictureStruct != NV_ENC_PIC_STRUCT_FRAME ||
      pic->inputWidth != s->params.encodeWidth || pic->inputHeight != s->params.encodeHeight ||
      pic->inputPitch < pic->inputWidth * Bpp(s->format))
    return NV_ENC_ERR_INVALID_PARAM;
  NvencState& state = GetNvencState();
  if (const NVENCSTATUS status = Next("nvEncEncodePicture")) {
    s->last_error = "scripted failure";
    return status;
  }
  state.pic_flags.push_back(pic->encodePicFlags);
  state.pic_sizes.push_back({pic->inputWidth, pic->inputHeight});
  state.last_input = s->input;
  state.last_pitch = pic->inputPitch;
  const bool key = s->key_next || (pic->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR);
  s->key_next = false;
  if (!state.scripted_output.empty()) {
    s->bitstream = state.scripted_output.front();
    state.scripted_output.pop_front();
    if (s->bitstream.empty())
      return NV_ENC_ERR_NEED_MORE_INPUT;
  } else {
    const int w = static_cast<int>(pic->inputWidth);
    const int h = static_cast<int>(pic->inputHeight);
    std::vector<uint8_t> i420(size_t(w) * h + 2 * size_t((w + 1) / 2) * ((h + 1) / 2));
    uint8_t* y = i420.data();
    uint8_t* u = y + w * h;
    uint8_t* v = u + ((w + 1) / 2) * ((h + 1) / 2);
    const int cs = (w + 1) / 2;
    const int p = static_cast<int>(s->pitch);
    if (s->format == NV_ENC_BUFFER_FORMAT_ABGR)
      libyuv::ABGRToI420(s->input.data(), p, y, w, u, cs, v, cs, w, h);
    else if (s->format == NV_ENC_BUFFER_FORMAT_ARGB)
      libyuv::ARGBToI420(s->input.data(), p, y, w, u, cs, v, cs, w, h);
    else if (s->format == NV_ENC_BUFFER_FORMAT_NV12)
      libyuv::NV12ToI420(s->input.data(), p, s->input.data() + size_t{s->pitch} * s->input_height,
                         p, y, w, u, cs, v, cs, w, h);
    s->bitstream = s->source.Encode(i420.data(), w, h, key);
  }
  state.idr_output.push_back(key);
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI LockBitstream(void* encoder, NV_ENC_LOCK_BITSTREAM* lock_params) {
  platform::MutexLock lock(&g_mutex);
  Session* s = AsSession(encoder);
  if (!s || !lock_params || lock_params->version != NV_ENC_LOCK_BITSTREAM_VER ||
      lock_params->outputBitstream != &g_output_tag)
    return NV_ENC_ERR_INVALID_PARAM;
  if (const NVENCSTATUS status = Next("nvEncLockBitstream"))
    return status;
  lock_params->bitstreamBufferPtr = s->bitstream.data();
  lock_params->bitstreamSizeInBytes = static_cast<uint32_t>(s->bitstream.size());
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI UnlockBitstream(void* encoder, NV_ENC_OUTPUT_PTR) {
  return encoder ? NV_ENC_SUCCESS : NV_ENC_ERR_INVALID_PTR;
}

NVENCSTATUS NVENCAPI Reconfigure(void* encoder, NV_ENC_RECONFIGURE_PARAMS* params) {
  platform::MutexLock lock(&g_mutex);
  Session* s = AsSession(encoder);
  if (!s || !params || params->version != NV_ENC_RECONFIGURE_PARAMS_VER ||
      !params->reInitEncodeParams.encodeConfig)
    return NV_ENC_ERR_INVALID_PARAM;
  if (const NVENCSTATUS status = Next("nvEncReconfigureEncoder"))
    return status;
  const NV_ENC_INITIALIZE_PARAMS& p = params->reInitEncodeParams;
  if (p.encodeWidth > s->params.maxEncodeWidth || p.encodeHeight > s->params.maxEncodeHeight ||
      p.encodeWidth % 2 || p.encodeHeight % 2)
    return NV_ENC_ERR_INVALID_PARAM;
  GetNvencState().reconfigures.push_back(*params);
  GetNvencState().reconfigure_configs.push_back(*p.encodeConfig);
  s->config = *p.encodeConfig;
  s->params = p;
  s->params.encodeConfig = &s->config;
  // A reset with picture-type decision on makes the next frame an IDR.
  if (params->resetEncoder || params->forceIDR)
    s->key_next = true;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI Destroy(void* encoder) {
  platform::MutexLock lock(&g_mutex);
  if (!encoder)
    return NV_ENC_ERR_INVALID_PTR;
  delete static_cast<Session*>(encoder);
  ++GetNvencState().sessions_destroyed;
  return NV_ENC_SUCCESS;
}

const char* NVENCAPI LastError(void* encoder) {
  Session* s = AsSession(encoder);
  return s ? s->last_error.c_str() : "";
}

}  // namespace

NvencState& GetNvencState() {
  static NvencState* const state = new NvencState();
  return *state;
}

void ResetNvencState() {
  platform::MutexLock lock(&g_mutex);
  GetNvencState() = NvencState();
}

}  // namespace vesk::fake

using vesk::fake::GetNvencState;

extern "C" {

NVENCSTATUS NVENCAPI NvEncodeAPIGetMaxSupportedVersion(uint32_t* version) {
  vesk::platform::MutexLock lock(&vesk::fake::g_mutex);
  ++GetNvencState().version_calls;
  if (!version)
    return NV_ENC_ERR_INVALID_PTR;
  *version = GetNvencState().max_version;
  return GetNvencState().max_version_status;
}

NVENCSTATUS NVENCAPI NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* functions) {
  using namespace vesk::fake;
  vesk::platform::MutexLock lock(&g_mutex);
  ++GetNvencState().instance_calls;
  if (!functions || functions->version != NV_ENCODE_API_FUNCTION_LIST_VER)
    return NV_ENC_ERR_INVALID_VERSION;
  functions->nvEncOpenEncodeSessionEx = OpenSessionEx;
  functions->nvEncGetEncodePresetConfig = GetPresetConfig;
  functions->nvEncInitializeEncoder = Initialize;
  functions->nvEncCreateInputBuffer = CreateInput;
  functions->nvEncDestroyInputBuffer = DestroyInput;
  functions->nvEncCreateBitstreamBuffer = CreateBitstream;
  functions->nvEncDestroyBitstreamBuffer = DestroyBitstream;
  functions->nvEncLockInputBuffer = LockInput;
  functions->nvEncUnlockInputBuffer = UnlockInput;
  functions->nvEncEncodePicture = EncodePicture;
  functions->nvEncLockBitstream = LockBitstream;
  functions->nvEncUnlockBitstream = UnlockBitstream;
  functions->nvEncReconfigureEncoder = Reconfigure;
  functions->nvEncDestroyEncoder = Destroy;
  functions->nvEncGetLastErrorString = LastError;
  return NV_ENC_SUCCESS;
}

// The CUDA calls the NVIDIA device opener makes.
int cuInit(unsigned int) {
  return GetNvencState().cu_init_result;
}

int cuDeviceGetByPCIBusId(int* device, const char* bus_id) {
  if (!device || !bus_id)
    return 1;
  GetNvencState().cu_bus_id = bus_id;
  *device = 0;
  return 0;
}

int cuCtxCreate_v2(void** context, unsigned int, int) {
  static int contexts[64];
  if (!context)
    return 1;
  *context = &contexts[GetNvencState().cu_contexts++ % 64];
  return 0;
}

int cuCtxDestroy_v2(void*) {
  ++GetNvencState().cu_contexts_destroyed;
  return 0;
}

int cuCtxPopCurrent_v2(void** context) {
  if (context)
    *context = nullptr;
  return 0;
}

}  // extern "C"
