/* Module entry: binds the enforcement library by name and registers the operation table. */
#include "includes.h"
#include "smbd/smbd.h"
#include <dlfcn.h>
#include "kv_module.h"

/* One table for the whole process. The handlers call through it without testing for null, so every
   entry they use must be filled before smb_register_vfs makes the operation table reachable. */
struct kv_lib_fns kv_lib;

static struct vfs_fn_pointers vfs_kalvor_mac_fns = {
    .connect_fn = kalvor_connect,
    .disconnect_fn = kalvor_disconnect,
    .disk_free_fn = kalvor_disk_free,
    .fs_capabilities_fn = kalvor_fs_capabilities,

    .fdopendir_fn = kalvor_fdopendir,
    .readdir_fn = kalvor_readdir,
    .seekdir_fn = kalvor_seekdir,
    .telldir_fn = kalvor_telldir,
    .rewind_dir_fn = kalvor_rewinddir,
    .closedir_fn = kalvor_closedir,
    .freaddir_attr_fn = kalvor_readdir_attr,

    .mkdirat_fn = kalvor_mkdirat,
    .openat_fn = kalvor_openat,
    .create_file_fn = kalvor_create_file_be,
    .close_fn = kalvor_close,
    .pwrite_fn = kalvor_pwrite,
    .pwrite_send_fn = kalvor_pwrite_send,
    .pwrite_recv_fn = kalvor_pwrite_recv,
    .renameat_fn = kalvor_renameat,
    .unlinkat_fn = kalvor_unlinkat,
    .fchown_fn = kalvor_fchown,

    .stat_fn = kalvor_stat,
    .fstat_fn = kalvor_fstat,
    .lstat_fn = kalvor_lstat,
    .fstatat_fn = kalvor_fstatat,
    .chdir_fn = kalvor_chdir,
    .fntimes_fn = kalvor_fntimes,
    .realpath_fn = kalvor_realpath,
    .fstreaminfo_fn = kalvor_streaminfo,

    .fchmod_fn = kalvor_fchmod,
    .sys_acl_set_fd_fn = kalvor_acl_set_fd,
    .fget_nt_acl_fn = kalvor_fget_nt_acl,
    .fset_nt_acl_fn = kalvor_fset_nt_acl,

    .fgetxattr_fn = kalvor_getxattr,
    .flistxattr_fn = kalvor_listxattr,
    .fremovexattr_fn = kalvor_removexattr,
    .fsetxattr_fn = kalvor_setxattr,
};

/* A partly bound module must never run: any missing name ends the process. */
static void load_lib_function(void *handle, void **slot, const char *name)
{
  const char *err;
  void *sym;

  /* Clears any error left by an earlier call, so that the second dlerror() reports on this dlsym()
     alone. */
  dlerror();
  sym = dlsym(handle, name);
  err = dlerror();
  /* dlsym() can return null without setting an error, and a null slot would crash at its first
     call, so both signs of failure are tested. */
  if (err != NULL || sym == NULL) {
    /* Samba's debug system holds a line until its newline: end it, or exit(1) loses it. */
    DEBUG(0, ("Failed to load %s, possibly the function doesn't exist, error: %s \n", name,
              err ? err : "null address"));
    exit(1);
  }
  *slot = sym;
}

static void kv_init_lib_functions(void)
{
  void *lib = dlopen(KALVOR_VFS_LIBRARY_PATH, RTLD_LAZY);

  if (lib == NULL) {
    DEBUG(0, ("Failed to open %s\n", KALVOR_VFS_LIBRARY_PATH));
    exit(1);
  }
  dlerror();
  DEBUG(0, ("Loading functions from %s\n", KALVOR_VFS_LIBRARY_PATH));
/* A list entry foo becomes load_lib_function(lib, (void **)&kv_lib.foo, "foo"), so a field of
   kv_lib must be spelt exactly like the symbol it holds. */
#define KV_BIND(name) load_lib_function(lib, (void **)&kv_lib.name, #name);
  KV_VFS_BOUND_FUNCTIONS(KV_BIND)
#undef KV_BIND
  /* The library stays loaded for the life of the process. */
}

static NTSTATUS init_samba_module(void)
{
  DEBUG(10, ("Loading kalvor module...\n"));
  /* A negative result leaves the table unregistered, so no share can use "kalvor_mac" without a
     configuration. */
  if (kv_lib.read_kalvor_config() < 0) {
    DEBUG(1, ("vfs_kalvor_init: can't get config, perhaps sweeper was not started yet\n"));
    return NT_STATUS_ACCESS_DENIED;
  }
  return smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "kalvor_mac", &vfs_kalvor_mac_fns);
}

/* Samba finds this function by name in the loaded module. The attribute keeps it exported even if
   the build hides symbols by default. */
__attribute__((visibility("default"))) NTSTATUS samba_init_module(TALLOC_CTX *ctx);
NTSTATUS samba_init_module(TALLOC_CTX *ctx)
{
  (void)ctx;
  DEBUG(5, ("%s:  ENTRY\n", __func__));
  /* Binding has to come first, because init_samba_module() already calls through kv_lib. */
  kv_init_lib_functions();
  return init_samba_module();
}
