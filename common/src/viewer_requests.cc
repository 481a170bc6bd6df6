#include "common/src/viewer_requests.h"

namespace vesk {

ViewerRequests& GetViewerRequests() {
  static ViewerRequests requests;
  return requests;
}

}  // namespace vesk
