#include "common/src/encoder/fakes/fake_h264_source.h"

#include <wels/codec_api.h>

#include <cstddef>

namespace vesk::fake {

FakeH264Source::~FakeH264Source() {
  Close();
}

void FakeH264Source::Close() {
  if (encoder_) {
    encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
    encoder_ = nullptr;
  }
}

std::vector<uint8_t> FakeH264Source::Encode(const uint8_t* i420, int width, int height, bool key) {
  if (width < 16 || height < 16)
    return {};
  if (!encoder_ || width != width_ || height != height_) {
    Close();
    if (WelsCreateSVCEncoder(&encoder_) != 0 || !encoder_)
      return {};
    SEncParamExt param;
    encoder_->GetDefaultParams(&param);
    param.iUsageType = CAMERA_VIDEO_REAL_TIME;
    param.iPicWidth = width;
    param.iPicHeight = height;
    param.iRCMode = RC_OFF_MODE;
    param.bEnableAdaptiveQuant = false;
    param.bEnableBackgroundDetection = false;
    param.fMaxFrameRate = 30;
    param.bEnableFrameSkip = false;
    param.uiIntraPeriod = 0;
    param.iSpatialLayerNum = 1;
    param.sSpatialLayers[0].iVideoWidth = width;
    param.sSpatialLayers[0].iVideoHeight = height;
    param.sSpatialLayers[0].fFrameRate = 30;
    param.sSpatialLayers[0].iDLayerQp = qp_;
    param.iMinQp = qp_;
    param.iMaxQp = qp_;
    param.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    if (encoder_->InitializeExt(&param) != 0) {
      Close();
      return {};
    }
    width_ = width;
    height_ = height;
    key = true;
  }
  if (key)
    encoder_->ForceIntraFrame(true);
  SSourcePicture source = {};
  source.iColorFormat = videoFormatI420;
  source.iPicWidth = width;
  source.iPicHeight = height;
  const int chroma = (width + 1) / 2;
  source.iStride[0] = width;
  source.iStride[1] = chroma;
  source.iStride[2] = chroma;
  source.pData[0] = const_cast<uint8_t*>(i420);
  source.pData[1] = source.pData[0] + width * height;
  source.pData[2] = source.pData[1] + chroma * ((height + 1) / 2);
  SFrameBSInfo info = {};
  if (encoder_->EncodeFrame(&source, &info) != 0)
    return {};
  std::vector<uint8_t> bytes;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    size_t size = 0;
    for (int n = 0; n < layer.iNalCount; ++n)
      size += static_cast<size_t>(layer.pNalLengthInByte[n]);
    bytes.insert(bytes.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  return bytes;
}

}  // namespace vesk::fake
