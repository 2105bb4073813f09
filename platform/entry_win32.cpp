// The DLL's entry point. The four locks are static objects (locks.cpp) that the C++
// runtime creates before this runs and deletes after it, so there is nothing left to do
// here, for any reason it is called with.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
