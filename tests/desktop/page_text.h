#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform_gtk/gtk_test_support.h"

namespace quenlark::test {

// The text of a script run in the view's page, once it has answered; "(no answer)" when it threw
// or did not answer within `limit`.
inline std::string page_text(WebKitWebView* view, const std::string& expression,
                             std::chrono::milliseconds limit = hang_limit) {
  auto answer = std::make_shared<std::optional<std::string>>();
  webkit_web_view_evaluate_javascript(
      view, expression.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<std::optional<std::string>>> box(
            static_cast<std::shared_ptr<std::optional<std::string>>*>(data));
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (!value) {
          **box = "(no answer)";
          return;
        }
        gchar* text = jsc_value_to_string(value);
        **box = text;
        g_free(text);
        g_object_unref(value);
      },
      new std::shared_ptr<std::optional<std::string>>(answer));
  spin_until([&] { return answer->has_value(); }, limit);
  return answer->value_or("(no answer)");
}

}  // namespace quenlark::test
