// Binds the addon's Node-API imports to whichever executable loaded it, in
// the MinGW build (scripts/hosts/windows.js; node-gyp's MSVC builds bring
// their own hook). The imports are delay-loaded from "node.exe"; a host of
// another name (Electron, a renamed node.exe) exports the same functions from
// its own image, so loading that name is answered with the running program.
#include <windows.h>

#include <delayimp.h>

namespace {

bool namesTheHost(const char* dll) { return _stricmp(dll, "node.exe") == 0 || _stricmp(dll, "iojs.exe") == 0; }

FARPROC WINAPI bindToHost(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary || !namesTheHost(info->szDll)) return nullptr;
  return reinterpret_cast<FARPROC>(GetModuleHandleW(nullptr));
}

}  // namespace

PfnDliHook __pfnDliNotifyHook2 = bindToHost;
