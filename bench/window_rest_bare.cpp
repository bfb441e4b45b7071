// The baseline of window_rest_bench: a bare GtkApplication with one
// WebKitWebView of the desktop window's size showing an empty page. With
// "--moving-square" the page moves one 40-pixel square to and fro with a
// transform animation, which the compositor runs without repainting.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

const char* page = "<!doctype html><html lang=\"en\"><body></body></html>";
const char* title = "bare";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--moving-square") == 0) {
    page =
        "<!doctype html><html lang=\"en\"><head><style>"
        "@keyframes m{to{transform:translateX(400px)}}"
        "div{width:40px;height:40px;background:#5aa8ff;"
        "animation:m 4s ease-in-out infinite alternate}"
        "</style></head><body><div></div></body></html>";
    title = "bare-moving";
    argc = 1;
  }
  GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication* a, gpointer) {
                     GtkWidget* window = gtk_application_window_new(a);
                     gtk_window_set_title(GTK_WINDOW(window), title);
                     gtk_window_set_default_size(GTK_WINDOW(window), 1040, 720);
                     GtkWidget* view = webkit_web_view_new();
                     gtk_container_add(GTK_CONTAINER(window), view);
                     webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "http://127.0.0.1/");
                     gtk_widget_show_all(window);
                   }),
                   nullptr);
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return status;
}
