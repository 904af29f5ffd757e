var othera = 5;
