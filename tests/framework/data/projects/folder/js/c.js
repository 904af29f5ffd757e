var c = 3;
