// Build step: turns a front-end directory into the constant asset table the host links.
//   quenlark-asset-table --root DIR --function NAME --out FILE [--style-rule TEXT]...
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "asset_tree.h"
#include "generated_output.h"
#include "table_source.h"

int main(int argc, char** argv) {
  std::string root, function, out;
  std::vector<std::string> style_rules;
  // Arguments are read as flag and value pairs, so a final flag with no value after it is not
  // read.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--root") root = argv[i + 1];
    else if (flag == "--function") function = argv[i + 1];
    else if (flag == "--out") out = argv[i + 1];
    else if (flag == "--style-rule") style_rules.emplace_back(argv[i + 1]);
    else {
      std::fprintf(stderr, "quenlark-asset-table: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  // The three flags are required, but --style-rule may repeat or be absent.
  if (root.empty() || function.empty() || out.empty()) {
    std::fprintf(stderr, "usage: quenlark-asset-table --root DIR --function NAME --out FILE\n");
    return 2;
  }

  // Exit codes: 2 for bad usage, 1 when the tree cannot be built or the output cannot be written,
  // 0 otherwise, including when the output was already current.
  auto tree = quenlark::tools::build_asset_tree(root, style_rules);
  if (!tree) {
    std::fprintf(stderr, "quenlark-asset-table: %s\n", tree.error().c_str());
    return 1;
  }
  return quenlark::tools::write_generated_source(out, quenlark::tools::table_source(*tree, function),
                                                "quenlark-asset-table");
}
