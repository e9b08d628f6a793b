/* A small window that offers the URIs on its command line as one drag, the
 * way a file manager offers dropped files. The window test presses on it
 * and lets go over the program's window. */
#include <gtk/gtk.h>

static const int source_size = 160;

static void offer_uris(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* data,
                       guint info, guint time, gpointer uris) {
    (void)widget;
    (void)context;
    (void)info;
    (void)time;
    gtk_selection_data_set_uris(data, uris);
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 2) {
        g_printerr("usage: drag_source URI...\n");
        return 2;
    }
    static const GtkTargetEntry uri_list = {"text/uri-list", 0, 0};
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), source_size, source_size);
    GtkWidget* area = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(area), gtk_label_new("drag"));
    gtk_container_add(GTK_CONTAINER(window), area);
    gtk_drag_source_set(area, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
    /* argv ends with a null pointer, as a URI list must. */
    g_signal_connect(area, "drag-data-get", G_CALLBACK(offer_uris), argv + 1);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
