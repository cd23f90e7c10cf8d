// fuzz_layout_json.cpp - the page's way in: a layout tree as JSON (the
// strict JSON reader, then the tree's own checks) into a layout, then
// checkAcceptedLayout. Checked besides: a tree read from JSON, written back
// as JSON and read again is the same tree.
#include "core/layout.h"
#include "core/layout_tree.h"
#include "fuzz_layout_check.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    LayoutTree tree;
    LayoutProblem problem;
    if (!layoutTreeFromJson(reinterpret_cast<const char *>(data), size, "fuzz.ksy", &tree, &problem)) {
        if (problem.reason.empty()) {
            abort();
        }
        return 0;
    }
    const std::string json = layoutTreeToJson(tree);
    LayoutTree again;
    if (!layoutTreeFromJson(json.data(), json.size(), "fuzz.ksy", &again, &problem) || layoutTreeToJson(again) != json) {
        abort();
    }
    Layout layout;
    if (!readLayout(tree, nullptr, nullptr, &layout, &problem)) {
        if (problem.reason.empty()) {
            abort();
        }
        return 0;
    }
    checkAcceptedLayout(layout);
    return 0;
}
