// perfmon-dump: the performance library's consumer side on this platform.
// Loads a performance extension, calls Open, Collect (as often as asked) and
// Close, and prints the status of each call with the objects, counter
// definitions, instances and values collected.
//
//   perfmon-dump [options] LIBRARY [OPEN COLLECT CLOSE]
//   perfmon-dump [options] --service NAME [--libdir DIR]
//
// With --service the routines and the library's file name come from the
// service's Performance key, as the performance library finds them; the
// file name's ".dll" becomes ".so" and is looked for in DIR (default: the
// current folder). Options: --query TEXT (the query value; none by default),
// --room BYTES (first room offered, 1 to 2147483647, 65536 by default),
// --collections N (0 to 1000, 1 by default); --help prints the usage.
// Exit codes: 0; 1 a failed Open or Collect, data that breaks the contract,
// or a report that cannot be written; 2 usage (the first line names the
// argument refused and why) or loading errors.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "standins/perfmon/extension.h"
#include "standins/perfmon/perfdata.h"
#include "winsim/checked_output.h"
#include "winsim/cmdline.h"
#include "winsim/services.h"

namespace {

const char kUsage[] =
    "usage: perfmon-dump [--query TEXT] [--room BYTES] [--collections N] LIBRARY "
    "[OPEN COLLECT CLOSE]\n"
    "       perfmon-dump [--query TEXT] [--room BYTES] [--collections N] --service NAME "
    "[--libdir DIR]\n";

int refuse(const std::string& why) {
  winsim::cmdline_refuse("perfmon-dump", why, kUsage);
  return 2;
}

// A decimal number from lo to hi into *out; false for any other text.
bool number_in(const char* text, unsigned long lo, unsigned long hi, unsigned long* out) {
  if (!*text || strspn(text, "0123456789") != strlen(text) || strlen(text) > 10) return false;
  unsigned long v = strtoul(text, nullptr, 10);
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

std::u16string widen(const char* text) {
  std::u16string out;
  for (const char* p = text; *p; ++p) out.push_back(static_cast<unsigned char>(*p));
  return out;
}

// The registered library's file on this platform: its base name with ".so"
// in place of ".dll", in dir.
std::string library_file(const std::string& registered, const std::string& dir) {
  std::string base = registered;
  size_t slash = base.find_last_of("\\/");
  if (slash != std::string::npos) base = base.substr(slash + 1);
  if (base.size() > 4 && strcasecmp(base.c_str() + base.size() - 4, ".dll") == 0)
    base = base.substr(0, base.size() - 4) + ".so";
  return dir + "/" + base;
}

}  // namespace

int main(int argc, char** argv) {
  const char* query = nullptr;
  unsigned long room = 65536, collections = 1;
  std::string service, libdir = ".";
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return winsim::exit_code_checked("perfmon-dump", 0);
    }
    const char* what = a == "--query"         ? "a query text"
                       : a == "--room"        ? "a number of bytes (1 to 2147483647)"
                       : a == "--collections" ? "a number of collections (0 to 1000)"
                       : a == "--service"     ? "a service name"
                       : a == "--libdir"      ? "a folder"
                                              : nullptr;
    if (!what) {
      if (a.rfind("-", 0) == 0 && a != "-") return refuse(winsim::cmdline_unknown_option(a));
      positional.push_back(a);
      continue;
    }
    if (!has_value) return refuse(winsim::cmdline_needs_value(a, what));
    const char* v = argv[++i];
    if (a == "--query") {
      query = v;
    } else if (a == "--room") {
      if (!number_in(v, 1, 0x7FFFFFFF, &room)) return refuse(winsim::cmdline_bad_value(a, v, what));
    } else if (a == "--collections") {
      if (!number_in(v, 0, 1000, &collections))
        return refuse(winsim::cmdline_bad_value(a, v, what));
    } else if (a == "--service") {
      // The name becomes part of a registry key path: one key's name only.
      if (!winsim::service_name_valid(v)) return refuse(winsim::cmdline_bad_value(a, v, what));
      service = v;
    } else {
      libdir = v;
    }
  }

  std::string library, open = "OpenPxPerf", collect_name = "CollectPxPerf", close = "ClosePxPerf";
  std::string error;
  if (!service.empty()) {
    if (!positional.empty())
      return refuse(winsim::cmdline_extra(positional[0]) + " (--service names the library)");
    perfmon::Registration reg;
    if (!perfmon::read_registration(service, &reg, &error)) {
      fprintf(stderr, "perfmon-dump: %s\n", error.c_str());
      return 2;
    }
    library = library_file(reg.library, libdir);
    open = reg.open;
    collect_name = reg.collect;
    close = reg.close;
  } else if (positional.size() == 1 || positional.size() == 4) {
    library = positional[0];
    if (positional.size() == 4) {
      open = positional[1];
      collect_name = positional[2];
      close = positional[3];
    }
  } else if (positional.empty()) {
    return refuse("no LIBRARY or --service NAME given");
  } else {
    return refuse("give LIBRARY alone or with OPEN COLLECT CLOSE (got " +
                  std::to_string(positional.size()) + " arguments)");
  }

  perfmon::Extension ext;
  if (!perfmon::load_extension(library, open.c_str(), collect_name.c_str(), close.c_str(), &ext,
                               &error)) {
    fprintf(stderr, "perfmon-dump: %s\n", error.c_str());
    return 2;
  }
  int rc = 0;
  uint32_t status = ext.open(nullptr);
  printf("Open: %u\n", status);
  if (status != 0) rc = 1;
  std::u16string value = query ? widen(query) : u"";
  for (unsigned long n = 0; rc == 0 && n < collections; ++n) {
    perfmon::Collection c;
    if (!perfmon::collect(ext, query ? value.c_str() : nullptr, static_cast<uint32_t>(room),
                          16u << 20, 0, &c, &error)) {
      fprintf(stderr, "perfmon-dump: %s\n", error.c_str());
      rc = 1;
      break;
    }
    printf("Collect: %u, %u bytes, %u objects\n", c.status, c.bytes, c.objects);
    if (c.status != 0) {
      rc = 1;
      break;
    }
    std::vector<perfmon::PerfObject> objects;
    if (!perfmon::decode_objects(c.data.data(), c.data.size(), c.objects, &objects, &error)) {
      fprintf(stderr, "perfmon-dump: %s\n", error.c_str());
      rc = 1;
      break;
    }
    fputs(perfmon::format_objects(objects).c_str(), stdout);
  }
  printf("Close: %u\n", ext.close());
  perfmon::unload_extension(&ext);
  return winsim::exit_code_checked("perfmon-dump", rc);
}
