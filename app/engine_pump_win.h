// The engine runs on the user-interface thread: its pump and pause keep the window painted and let
// Cancel be clicked while it works.
#pragma once

// Installs the forms layer's message loop as the engine's pump, and a pause that goes on
// dispatching the window's messages while it waits.
void InstallEnginePump();
