// placeholder so the core library has a source
