// The one data object that the program takes from JavaScriptCore, defined
// here when the library is bound on first use (the library's own copy is
// the same empty class definition: every member zero).
#include <JavaScriptCore/JavaScript.h>

extern "C" const JSClassDefinition kJSClassDefinitionEmpty = {};
