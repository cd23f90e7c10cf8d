return createKadromix;
}
var createKadromix = kadromixModule();
