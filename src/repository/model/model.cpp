#include "repository/model/model.h"
