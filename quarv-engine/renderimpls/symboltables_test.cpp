#include "quarv-engine/renderimpls/symboltables.h"
