#pragma once

#include "core/updater.h"

namespace quvo {

// QtUpdateHttp makes the updater's requests with Qt Network on the calling thread, which runs
// its own event loop until the answer is whole. Every redirect must again be https (or plain
// http to a loopback host).
class QtUpdateHttp : public UpdateHttp {
 public:
  std::variant<HttpAnswer, std::string> get(const std::string& url, const std::string& accept,
                                            std::size_t max_bytes) override;
};

}  // namespace quvo
