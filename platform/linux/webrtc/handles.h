#pragma once

// Factories of the public handles over a Core. Internal to the adapter.

#include <memory>
#include <string>

#include "platform/linux/webrtc/core.h"

namespace qel::webrtc {

Result<std::shared_ptr<DataChannel>> createDataChannel(const std::shared_ptr<Core>& core,
                                                       const std::string& label);
Result<std::shared_ptr<H264Track>> addH264Track(const std::shared_ptr<Core>& core,
                                                const std::string& trackID,
                                                const std::string& streamID);
Result<CandidatePath> selectedPath(Core& core);

}  // namespace qel::webrtc
