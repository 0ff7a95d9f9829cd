#include "media_helper/idle_memory.h"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace zephyn::media_helper {
namespace {

// Text relocations write into segments mapped without PF_W: those pages are the process's own
// copies, which a release would turn back into the file's unrelocated bytes.
bool has_text_relocations(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    const auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + ph.p_vaddr);
    for (; dyn->d_tag != DT_NULL; ++dyn) {
      if (dyn->d_tag == DT_TEXTREL) return true;
      if (dyn->d_tag == DT_FLAGS && (dyn->d_un.d_val & DF_TEXTREL)) return true;
    }
  }
  return false;
}

int release_read_only_segments(dl_phdr_info* info, std::size_t, void* page_size) {
  const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
  // Shared objects loaded from files only: not the program's own image, not the vDSO.
  if (!name.starts_with('/') || has_text_relocations(*info)) return 0;
  const auto page = *static_cast<const std::uintptr_t*>(page_size);
  std::uintptr_t relro_begin = 0, relro_end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_GNU_RELRO) {
      relro_begin = info->dlpi_addr + ph.p_vaddr;
      relro_end = relro_begin + ph.p_memsz;
    }
  }
  // The ranges are gathered first: the program headers lie in the first segment, and reading
  // them after its release would map its pages again.
  struct Range {
    std::uintptr_t begin, end;
  };
  std::array<Range, 16> ranges{};
  std::size_t count = 0;
  for (int i = 0; i < info->dlpi_phnum && count < ranges.size(); ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    // Written segments (data, relocated tables) hold the process's own pages.
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) || ph.p_filesz < ph.p_memsz) continue;
    const std::uintptr_t from = info->dlpi_addr + ph.p_vaddr;
    const std::uintptr_t to = from + ph.p_memsz;
    if (relro_begin < to && from < relro_end) continue;
    // Whole pages inside the segment only.
    const std::uintptr_t begin = (from + page - 1) & ~(page - 1), end = to & ~(page - 1);
    if (begin < end) ranges[count++] = {begin, end};
  }
  for (std::size_t i = 0; i < count; ++i) {
    ::madvise(reinterpret_cast<void*>(ranges[i].begin), ranges[i].end - ranges[i].begin,
              MADV_DONTNEED);
  }
  return 0;
}

}  // namespace

void release_idle_memory() {
  ::malloc_trim(0);
  std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  ::dl_iterate_phdr(&release_read_only_segments, &page);
}

}  // namespace zephyn::media_helper
