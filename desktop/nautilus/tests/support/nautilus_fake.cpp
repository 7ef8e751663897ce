/*
 * Registers a GObject type that implements NautilusFileInfo by recording calls in plain fields,
 * and drives an extension library through function pointers looked up by name. loadModule only
 * fills in those pointers, so the caller runs initialize before newProvider, which asks the module
 * for its types. Asynchronous answers arrive through a Completion, whose closure writes to it
 * while pumpUntil turns the default main context. The registered types and the loaded Module are
 * function-local statics and last as long as the process.
 */
#include "nautilus_fake.h"

#include <thread>

namespace nautilusfake {

namespace {

// Runs when the last reference goes. The parent's finalize comes last because the fields must
// still be readable while they are freed.
void finalizeFile(GObject* object) {
    auto* f = reinterpret_cast<FileInfo*>(object);
    g_free(f->uri);
    delete f->emblems;
    G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

char* getUri(NautilusFileInfo* file) {
    return g_strdup(fields(file)->uri);
}

gboolean isDirectory(NautilusFileInfo* file) {
    return fields(file)->directory;
}

// Keeps order and duplicates, so a test can tell an emblem added twice from one added once.
void addEmblem(NautilusFileInfo* file, const char* name) {
    fields(file)->emblems->push_back(name);
}

void invalidate(NautilusFileInfo* file) {
    ++fields(file)->invalidated;
}

void fileInfoInit(gpointer iface, gpointer) {
    auto* i = static_cast<NautilusFileInfoInterface*>(iface);
    i->get_uri = getUri;
    i->is_directory = isDirectory;
    i->add_emblem = addEmblem;
    i->invalidate_extension_info = invalidate;
}

void fileClassInit(gpointer klass, gpointer) {
    G_OBJECT_CLASS(klass)->finalize = finalizeFile;
}

// GObject allocates the instance without running C++ constructors, so the vector is held by
// pointer and created here, before newFile fills in the other fields.
void fileInit(GTypeInstance* instance, gpointer) {
    auto* f = reinterpret_cast<FileInfo*>(instance);
    f->uri = nullptr;
    f->directory = FALSE;
    f->emblems = new std::vector<std::string>;
    f->invalidated = 0;
}

// GNOME Files' completion closure: (provider, handle, result).
void marshalCompletion(GClosure* closure, GValue*, guint count, const GValue* values, gpointer,
                       gpointer) {
    auto* c = static_cast<Completion*>(closure->data);
    // The data is null once the Completion is destroyed; a late call from the module is then
    // dropped.
    if (!c) return;
    c->called = true;
    // With fewer than three values `called` is still set, while handle and result keep their
    // defaults.
    if (count >= 3) {
        c->handle = static_cast<NautilusOperationHandle*>(g_value_get_pointer(&values[1]));
        c->result = static_cast<NautilusOperationResult>(g_value_get_enum(&values[2]));
    }
}

// A type module whose code is the already opened library: loading it does nothing more.
gboolean typeModuleLoad(GTypeModule*) {
    // g_type_module_use takes FALSE as a failed load.
    return TRUE;
}
void typeModuleUnload(GTypeModule*) {}

void typeModuleClassInit(gpointer klass, gpointer) {
    auto* c = G_TYPE_MODULE_CLASS(klass);
    c->load = typeModuleLoad;
    c->unload = typeModuleUnload;
}

GType typeModuleType() {
    static const GType type = g_type_register_static_simple(
        G_TYPE_TYPE_MODULE, "QelDriveTestTypeModule", sizeof(GTypeModuleClass), typeModuleClassInit,
        sizeof(GTypeModule), nullptr, GTypeFlags(0));
    return type;
}

}  // namespace

GType fileInfoType() {
    static const GType type = [] {
        GType t = g_type_register_static_simple(G_TYPE_OBJECT, "QelDriveTestFileInfo",
                                                sizeof(GObjectClass), fileClassInit,
                                                sizeof(FileInfo), fileInit, GTypeFlags(0));
        const GInterfaceInfo iface = {fileInfoInit, nullptr, nullptr};
        g_type_add_interface_static(t, NAUTILUS_TYPE_FILE_INFO, &iface);
        return t;
    }();
    return type;
}

NautilusFileInfo* newFile(const std::string& uri, bool directory) {
    auto* file = static_cast<FileInfo*>(g_object_new(fileInfoType(), nullptr));
    file->uri = g_strdup(uri.c_str());
    file->directory = directory;
    return NAUTILUS_FILE_INFO(file);
}

NautilusFileInfo* newLocalFile(const std::string& path, bool directory) {
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    NautilusFileInfo* file = newFile(uri ? uri : "", directory);
    g_free(uri);
    return file;
}

FileInfo* fields(NautilusFileInfo* file) {
    // Valid because the GObject is FileInfo's first member; the cast checks nothing, so pass only
    // objects from newFile.
    return reinterpret_cast<FileInfo*>(file);
}

Completion::Completion() {
    closure = g_closure_new_simple(sizeof(GClosure), this);
    g_closure_set_marshal(closure, marshalCompletion);
    // A new closure has one floating reference. The ref makes two and the sink drops the floating
    // one, leaving one that the destructor releases.
    g_closure_ref(closure);
    g_closure_sink(closure);
}

Completion::~Completion() {
    // The module may still hold the closure; it must no longer point here.
    closure->data = nullptr;
    g_closure_unref(closure);
}

Module& loadModule(const std::string& path) {
    // Only the first call's path counts: later calls return the same Module, even when opening it
    // failed.
    static Module module = [&] {
        Module m;
        m.library = g_module_open(path.c_str(), G_MODULE_BIND_LOCAL);
        if (!m.library) {
            m.error = g_module_error();
            return m;
        }
        const auto symbol = [&](const char* name, auto& out) {
            gpointer p = nullptr;
            // A missing symbol leaves its pointer null and adds to `error`, so one run reports
            // them all. Check `error` before calling through the pointers.
            if (!g_module_symbol(m.library, name, &p)) m.error += std::string("no ") + name + "; ";
            out = reinterpret_cast<std::remove_reference_t<decltype(out)>>(p);
        };
        symbol("nautilus_module_initialize", m.initialize);
        symbol("nautilus_module_shutdown", m.shutdown);
        symbol("nautilus_module_list_types", m.listTypes);
        symbol("qeldrive_nautilus_set_badge_bound", m.setBadgeBound);
        symbol("qeldrive_nautilus_set_reask_after", m.setReaskAfter);
        m.typeModule = G_TYPE_MODULE(g_object_new(typeModuleType(), nullptr));
        g_type_module_set_name(m.typeModule, "qeldrive-nautilus");
        // Never paired with an unuse, so the types the module registers stay usable.
        g_type_module_use(m.typeModule);
        return m;
    }();
    return module;
}

GObject* newProvider(Module& module) {
    const GType* types = nullptr;
    int count = 0;
    module.listTypes(&types, &count);
    if (count < 1) return nullptr;
    return G_OBJECT(g_object_new(types[0], nullptr));
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        // Does not block, so `done` and the deadline are checked again at least every few
        // milliseconds when no event comes.
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void pumpFor(std::chrono::milliseconds span) {
    pumpUntil([] { return false; }, span);
}

}  // namespace nautilusfake
