#pragma once

#include "platform/SystemExtensionManager.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::platform::testing {

// Keeps each submitted request; the test then plays the system's part for it, with calls
// that arrive on the request's queue as the system's would. With calls forbidden, a
// submitted request fails the test.
class FakeSystemExtensionManager final : public SystemExtensionManager {
public:
  void submitRequest(std::shared_ptr<SystemExtensionRequest> request) override {
    if (!callsAllowed_) {
      ADD_FAILURE() << "unexpected system extension request for " << request->identifier();
    }
    requests_.push_back(std::move(request));
  }

  void forbidCalls() { callsAllowed_ = false; }
  [[nodiscard]] const std::vector<std::shared_ptr<SystemExtensionRequest>>& requests() const {
    return requests_;
  }

  // The system's calls on the last request (or the one at `index`).
  void finish(SystemExtensionRequestResult result) { finish(result, lastIndex()); }
  void finish(SystemExtensionRequestResult result, std::size_t index) {
    deliver(index, [result](SystemExtensionRequestDelegate& delegate,
                            const SystemExtensionRequest& request) {
      delegate.requestDidFinishWithResult(request, result);
    });
  }
  void fail(Error error, std::size_t index) {
    deliver(index, [error = std::move(error)](SystemExtensionRequestDelegate& delegate,
                                              const SystemExtensionRequest& request) {
      delegate.requestDidFailWithError(request, error);
    });
  }
  void fail(Error error) { fail(std::move(error), lastIndex()); }
  void needUserApproval() {
    deliver(lastIndex(),
            [](SystemExtensionRequestDelegate& delegate, const SystemExtensionRequest& request) {
              delegate.requestNeedsUserApproval(request);
            });
  }
  // Asks the delegate whether to replace an installed copy; the answer is kept in `answer`.
  void askReplacement(std::shared_ptr<std::optional<SystemExtensionReplacementAction>> answer) {
    deliver(lastIndex(), [answer](SystemExtensionRequestDelegate& delegate,
                                  const SystemExtensionRequest& request) {
      *answer =
          delegate.actionForReplacingExtension(request, {"x", "2.0", "2.0"}, {"x", "1.0", "1.0"});
    });
  }

private:
  template <typename Call> void deliver(std::size_t index, Call call) {
    if (index >= requests_.size()) {
      ADD_FAILURE() << "no system extension request " << index;
      return;
    }
    std::shared_ptr<SystemExtensionRequest> request = requests_[index];
    request->queue().execute([request, call = std::move(call)] {
      if (auto delegate = request->delegate()) {
        call(*delegate, *request);
      }
    });
  }
  [[nodiscard]] std::size_t lastIndex() const {
    return requests_.empty() ? 0 : requests_.size() - 1;
  }

  std::vector<std::shared_ptr<SystemExtensionRequest>> requests_;
  bool callsAllowed_ = true;
};

} // namespace velmora::platform::testing
