// What one webview's page may hold of the process: descriptors (files, databases, transfers,
// recordings), the pixels of its images and the unread body bytes of its transfers. A page that
// asks for more than its share is refused instead of starving the program itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zephyn::shell {

// A count with a limit; a take past the limit is refused. Shared, so that a lease may outlive
// the table of the webview that took it (a transfer ending on another thread).
class Budget : public std::enable_shared_from_this<Budget> {
 public:
  explicit Budget(std::uint64_t limit) : limit_(limit) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // A share taken from a budget, given back when the lease goes (or at release()).
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : owner_(std::move(other.owner_)), amount_(other.amount_) {
      other.amount_ = 0;
    }
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
        amount_ = other.amount_;
        other.amount_ = 0;
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    std::uint64_t amount() const { return amount_; }
    explicit operator bool() const { return owner_ != nullptr; }
    void release() {
      if (owner_) owner_->give_back(amount_);
      owner_.reset();
      amount_ = 0;
    }

   private:
    friend class Budget;
    Lease(std::shared_ptr<Budget> owner, std::uint64_t amount)
        : owner_(std::move(owner)), amount_(amount) {}
    std::shared_ptr<Budget> owner_;
    std::uint64_t amount_ = 0;
  };

  // `amount` more, or nullopt when that would pass the limit. The budget must be held by a
  // shared_ptr.
  std::optional<Lease> try_take(std::uint64_t amount) {
    std::uint64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (amount > limit_ || used > limit_ - amount) return std::nullopt;
    } while (!used_.compare_exchange_weak(used, used + amount, std::memory_order_acq_rel));
    return Lease(shared_from_this(), amount);
  }

  std::uint64_t used() const { return used_.load(std::memory_order_acquire); }
  std::uint64_t limit() const { return limit_; }

 private:
  void give_back(std::uint64_t amount) { used_.fetch_sub(amount, std::memory_order_acq_rel); }

  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

// One webview's budgets. The limits are written down in docs/platform-modules.md.
struct WebviewBudgets {
  // Descriptors held by the page's resources: 1,024, or a quarter of RLIMIT_NOFILE if lower.
  std::shared_ptr<Budget> descriptors;
  // Bytes of decoded RGBA pixels of the page's images: 512 MiB.
  std::shared_ptr<Budget> image_bytes;
  // Bytes of response bodies received and not yet read by the page: 64 MiB.
  std::shared_ptr<Budget> body_bytes;

  static constexpr std::uint64_t kMaxDescriptors = 1024;
  static constexpr std::uint64_t kImageBytes = 512ull << 20;
  static constexpr std::uint64_t kBodyBytes = 64ull << 20;

  // The limits above, the descriptors' measured against this process's RLIMIT_NOFILE.
  static WebviewBudgets make();
};

// "too many open resources (<n>)": the refusal of a descriptor past the budget of n.
std::string too_many_resources_text(std::uint64_t limit);

}  // namespace zephyn::shell
